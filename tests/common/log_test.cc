#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LineLogTest, PrefixDateTimeAndOneLineBreak) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  common::LineLog log(fds[1], "INFO ");
  log.Print("first");
  log.Print("second\n");
  log.Printf("n=%d", 3);
  close(fds[1]);
  std::string text = ReadAll(fds[0]);
  close(fds[0]);
  std::regex line("INFO \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (first|second|n=3)\n");
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start + 1));
  ASSERT_EQ(lines.size(), 3u) << text;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST(LineLogTest, LinesFromManyThreadsStayWhole) {
  char path[] = "/tmp/quorvelle-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  common::LineLog log(fd, "ERROR ");
  std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Print(std::to_string(t) + payload);
    });
  for (auto& th : threads) th.join();
  lseek(fd, 0, SEEK_SET);
  std::string text = ReadAll(fd);
  close(fd);
  unlink(path);
  std::regex line("ERROR \\S+ \\S+ [0-7]x{3000}");
  size_t count = 0, start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++count)
    ASSERT_TRUE(std::regex_match(text.substr(start, nl - start), line)) << "line " << count;
  EXPECT_EQ(count, 8u * 200u);
}

TEST(RedactUrlPasswordTest, Cases) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"mongodb://u:secret@127.0.0.1:27017/db", "mongodb://u@127.0.0.1:27017/db"},
      {"mongodb://u:s%40cret@h1,h2/db?replicaSet=rs0", "mongodb://u@h1,h2/db?replicaSet=rs0"},
      {"mongodb://user@host/db", "mongodb://user@host/db"},
      {"mongodb://host:27017", "mongodb://host:27017"},
      {"u:pw@host", "u@host"},
      {"localhost", "localhost"},
      {"mongodb://u:p@ss@host/db", "mongodb://u@host/db"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::RedactUrlPassword(c.url), c.want) << c.url;
}

}  // namespace
