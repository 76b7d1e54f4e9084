#include "quorvelle/connections/curl_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvelle {
namespace {

// The longest the driver waits without calling curl back, as
// curl_easy_perform's own loop does.
constexpr long kLongestWaitMillis = 1000;

short PollEvents(int what) {
  short events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
  return events;
}

int CurlEvents(short revents) {
  int events = 0;
  // A peer's close or a pending error shows when curl reads.
  if (revents & (POLLIN | POLLPRI | POLLHUP)) events |= CURL_CSELECT_IN;
  if (revents & POLLOUT) events |= CURL_CSELECT_OUT;
  if (revents & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
  return events;
}

}  // namespace

CurlDriver::CurlDriver() : multi_(curl_multi_init()) {
  if (!multi_) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlDriver::~CurlDriver() {
  if (multi_) curl_multi_cleanup(multi_);
}

int CurlDriver::OnSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  std::vector<pollfd>& watched = static_cast<CurlDriver*>(self)->watched_;
  auto it = std::find_if(watched.begin(), watched.end(), [&](const pollfd& p) { return p.fd == socket; });
  if (what == CURL_POLL_REMOVE) {
    if (it != watched.end()) watched.erase(it);
  } else if (it != watched.end()) {
    it->events = PollEvents(what);
  } else {
    watched.push_back(pollfd{socket, PollEvents(what), 0});
  }
  return 0;
}

int CurlDriver::OnTimer(CURLM*, long timeout_ms, void* self) {
  auto* driver = static_cast<CurlDriver*>(self);
  driver->due_.reset();
  if (timeout_ms < 0)
    driver->told_ms_.reset();
  else
    driver->told_ms_ = timeout_ms;
  return 0;
}

CURLMcode CurlDriver::Act(curl_socket_t socket, int events, int* running) {
  // due_ is left as it is: curl tells a new time whenever its next one
  // changes, so a time it has not replaced is still the one it wants.
  return curl_multi_socket_action(multi_, socket, events, running);
}

CURLcode CurlDriver::Perform(CURL* h, std::string* why) {
  if (!multi_) {
    *why = "no multi handle";
    return CURLE_FAILED_INIT;
  }
  CURLMcode mc = curl_multi_add_handle(multi_, h);
  if (mc != CURLM_OK) {
    *why = curl_multi_strerror(mc);
    return CURLE_FAILED_INIT;
  }
  CURLcode rc = CURLE_OK;
  bool failed = false;
  int running = 1;
  // Adding the handle asked for a call at once: that starts the transfer.
  mc = Act(CURL_SOCKET_TIMEOUT, 0, &running);
  while (mc == CURLM_OK && running > 0) {
    using Clock = std::chrono::steady_clock;
    long wait_ms = kLongestWaitMillis;
    bool timed = false;
    if (told_ms_) {
      // Told since the last wait; the time curl took after telling it is
      // far below the millisecond the wait is counted in. A time due at
      // once stands as one long past (the clock's epoch), which needs no
      // clock either.
      timed = true;
      wait_ms = std::clamp(*told_ms_, 0L, kLongestWaitMillis);
      due_ = wait_ms > 0 ? Clock::now() + std::chrono::milliseconds(*told_ms_) : Clock::time_point();
      told_ms_.reset();
    } else if (due_) {
      timed = true;
      const long left = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(*due_ - Clock::now()).count());
      wait_ms = std::clamp(left, 0L, kLongestWaitMillis);
    }
    if (timed && wait_ms == 0) {
      mc = Act(CURL_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    polled_.assign(watched_.begin(), watched_.end());
    const int ready = poll(polled_.data(), polled_.size(), static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      *why = std::string("poll: ") + std::strerror(errno);
      rc = CURLE_RECV_ERROR;
      failed = true;
      break;
    }
    if (ready == 0) {
      mc = Act(CURL_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    for (const pollfd& p : polled_) {
      if (p.revents == 0) continue;
      mc = Act(p.fd, CurlEvents(p.revents), &running);
      if (mc != CURLM_OK || running == 0) break;
    }
  }
  if (mc != CURLM_OK) {
    *why = curl_multi_strerror(mc);
    rc = CURLE_FAILED_INIT;
  } else if (!failed) {
    rc = CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }
  curl_multi_remove_handle(multi_, h);
  return rc;
}

}  // namespace quorvelle
