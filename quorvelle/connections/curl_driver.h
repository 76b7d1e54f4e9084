// One curl transfer at a time, run to its end on a multi handle of the
// driver's own, driven by socket events.
//
// The multi handle keeps the connections its transfers opened, so a driver
// kept with its transfer handle reuses them as curl_easy_perform would. The
// sockets curl wants watched and when it next wants to be called come
// through its callbacks; the driver polls those sockets and tells curl which
// one is ready and how (curl_multi_socket_action). Unlike curl_easy_perform,
// whose loop polls before it first drives a transfer and then makes curl
// poll each socket again to learn what it may do, a bulk request costs one
// poll while it waits for its answer. Every time limit is curl's own: the
// driver only calls curl back when it asks, and at least once a second.
#pragma once

#include <curl/curl.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle {

class CurlDriver {
 public:
  CurlDriver();
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // False when curl could not make the multi handle; Perform then fails.
  bool ok() const { return multi_ != nullptr; }

  // Runs `h` to its end and returns its result. When the driver itself
  // fails (its multi handle, or the poll), the result is CURLE_FAILED_INIT
  // or CURLE_RECV_ERROR and `why` says what failed; it is left alone
  // otherwise.
  CURLcode Perform(CURL* h, std::string* why);

 private:
  static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* self);
  // Runs curl for a ready socket, or for its timers with CURL_SOCKET_TIMEOUT.
  CURLMcode Act(curl_socket_t socket, int events, int* running);

  CURLM* multi_;
  std::vector<pollfd> watched_;
  std::vector<pollfd> polled_;  // watched_ as one poll saw it
  std::optional<std::chrono::steady_clock::time_point> due_;
  // The wait curl asked for last, counted from when it asked, while due_
  // does not yet hold it: curl often replaces its time several times in one
  // call, and asks for 0 ms more often than not, so the clock is read only
  // once the driver is about to wait.
  std::optional<long> told_ms_;
};

}  // namespace quorvelle
