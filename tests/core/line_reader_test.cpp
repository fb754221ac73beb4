// The bridge's line reader on a real pipe, fed by a writer thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/line_reader.hpp"
#include "support/processes.hpp"

namespace arvelle {
namespace {

using Kind = LineReader::Line::Kind;

struct Read {
  Kind kind;
  std::string text;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << static_cast<int>(r.kind) << ":" << r.text.substr(0, 40) << "(" << r.text.size() << ")";
}

// Writes `pieces` into a pipe, pausing between them so that each arrives
// in a read of its own, and reads every line back.
std::vector<Read> read_all(const std::vector<std::string>& pieces, size_t max_line,
                           std::chrono::microseconds pause = {}) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (const auto& piece : pieces) {
      size_t off = 0;
      while (off < piece.size()) {
        const ssize_t n = write(fds[1], piece.data() + off, piece.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (pause.count()) std::this_thread::sleep_for(pause);
    }
    close(fds[1]);
  });
  std::vector<Read> lines;
  LineReader reader(fds[0], max_line);
  while (auto line = reader.next()) lines.push_back({line->kind, std::string(line->text)});
  writer.join();
  close(fds[0]);
  return lines;
}

TEST(LineReader, ALineSplitAcrossManyReads) {
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    pieces.push_back("part" + std::to_string(i) + ",");
    expected += pieces.back();
  }
  pieces.push_back("end\nnext");
  pieces.push_back(" line\n");
  EXPECT_EQ(read_all(pieces, 1 << 20, std::chrono::microseconds(500)),
            (std::vector<Read>{{Kind::Text, expected + "end"}, {Kind::Text, "next line"}}));
}

TEST(LineReader, EmptyLinesCrlfNoFinalLineFeedAndBinaryBytes) {
  std::string binary;
  for (int c = 0; c < 256; ++c)
    if (c != '\n') binary.push_back(static_cast<char>(c));
  EXPECT_EQ(read_all({"a\r\n\n\r\n", binary + "\n", "last"}, 1 << 20),
            (std::vector<Read>{{Kind::Text, "a\r"}, {Kind::Text, ""}, {Kind::Text, "\r"}, {Kind::Text, binary},
                               {Kind::Text, "last"}}));
  EXPECT_EQ(read_all({}, 1 << 20), std::vector<Read>{});
  EXPECT_EQ(read_all({"\n"}, 1 << 20), (std::vector<Read>{{Kind::Text, ""}}));
}

TEST(LineReader, A64MegabyteLineAmongSmallOnes) {
  std::string big(64 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  // Written in uneven pieces, the small lines on either side.
  std::vector<std::string> pieces{"first\n" + big.substr(0, 1000)};
  for (size_t off = 1000; off < big.size(); off += 3 << 20) pieces.push_back(big.substr(off, 3 << 20));
  pieces.push_back("\nsecond\n");
  const auto lines = read_all(pieces, 512 << 20);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (Read{Kind::Text, "first"}));
  EXPECT_EQ(lines[1].kind, Kind::Text);
  EXPECT_TRUE(lines[1].text == big) << lines[1].text.size();
  EXPECT_EQ(lines[2], (Read{Kind::Text, "second"}));
}

TEST(LineReader, LinesOverTheBoundAreReportedAndTheNextOnesRead) {
  const size_t bound = 1000;
  struct Case {
    std::vector<std::string> pieces;
    std::vector<Read> expected;
  };
  const std::string over(bound + 1, 'x');
  const std::vector<Case> cases{
      // exactly the bound is a line
      {{std::string(bound, 'y') + "\nz\n"}, {{Kind::Text, std::string(bound, 'y')}, {Kind::Text, "z"}}},
      // over it in one piece, and at the end without a line feed
      {{"a\n" + over + "\nb\n" + over}, {{Kind::Text, "a"}, {Kind::TooLong, ""}, {Kind::Text, "b"}, {Kind::TooLong, ""}}},
      // far over it, arriving in many reads, the next line in the same read as the end
      {{std::string(300, 'x'), std::string(50 << 20, 'x'), std::string(300, 'x') + "\nafter\n"},
       {{Kind::TooLong, ""}, {Kind::Text, "after"}}},
      // two in a row
      {{over, "\n", over, "\nok"}, {{Kind::TooLong, ""}, {Kind::TooLong, ""}, {Kind::Text, "ok"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_all(c.pieces, bound, std::chrono::microseconds(200)), c.expected) << c.pieces[0].substr(0, 20);
}

TEST(LineReader, TheBoundCountsALineWithoutItsLineEnd) {
  const size_t bound = 1000;
  const std::string at_bound(bound, 'y');
  struct Case {
    std::vector<std::string> pieces;
    std::vector<Read> expected;
  };
  const std::vector<Case> cases{
      // a carriage return and line feed end a line of the bound, in one read or two
      {{at_bound + "\r\nz\n"}, {{Kind::Text, at_bound + "\r"}, {Kind::Text, "z"}}},
      {{at_bound + "\r", "\nz\n"}, {{Kind::Text, at_bound + "\r"}, {Kind::Text, "z"}}},
      // one byte more is over it, a carriage return before the line end too
      {{at_bound + "y\r\nz\n"}, {{Kind::TooLong, ""}, {Kind::Text, "z"}}},
      {{at_bound + "\r", "\r\nz\n"}, {{Kind::TooLong, ""}, {Kind::Text, "z"}}},
      // without a line feed, a last carriage return belongs to the line
      {{at_bound}, {{Kind::Text, at_bound}}},
      {{at_bound + "\r"}, {{Kind::TooLong, ""}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_all(c.pieces, bound, std::chrono::microseconds(200)), c.expected)
        << c.pieces.back().substr(0, 20) << " in " << c.pieces.size() << " pieces";
}

TEST(LineReader, ANonBlockingDescriptorWithoutInputYetIsWaitedOn) {
  struct Case {
    const char* name;
    int domain;  // 0: a pipe
  };
  for (const Case c : {Case{"pipe", 0}, Case{"socket", AF_UNIX}}) {
    int fds[2];
    ASSERT_EQ(c.domain ? socketpair(c.domain, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    std::atomic<pid_t> reader_tid{0};
    std::atomic<bool> done{false};
    std::vector<Read> lines;
    std::thread reader([&] {
      reader_tid = gettid();
      LineReader lines_in(fds[0], 1 << 20);
      while (auto line = lines_in.next()) lines.push_back({line->kind, std::string(line->text)});
      done = true;
    });
    // The input comes only once the reader has found none: it has ended,
    // or it sleeps waiting.
    while (!done && (reader_tid == 0 || test::thread_state(getpid(), reader_tid) != 'S')) std::this_thread::yield();
    const std::string input = "one\ntwo\n";
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(lines, (std::vector<Read>{{Kind::Text, "one"}, {Kind::Text, "two"}})) << c.name;
  }
}

}  // namespace
}  // namespace arvelle
