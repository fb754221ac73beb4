// The reader of bridge lines beside nlohmann's parser on four 10 MB lines:
// one long string argument (a manifest), a string of many escapes, an
// object of many small members, and the long argument after 16 numbers that
// no double holds the digits or exponent of but whose value one does
// (0e400, the largest double in full). Each figure also gives the reader's
// MB/s.
#include <cstdio>
#include <string>

#include "bench_support.hpp"
#include "core/json_reader.hpp"

using namespace arvelle;
using namespace arvelle::bench;

// The largest double written out in full.
std::string dbl_max() {
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", 1.7976931348623157e308);
  return text;
}

int main() {
  return guarded_main("json_reader_bench", [] {
    std::string big(10 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    std::string escaped;
    while (escaped.size() < (10u << 20)) escaped += "abc\\n\\\"\\u00e9d\xC3\xA9";
    std::string members = "{";
    for (int i = 0; members.size() < (10u << 20); ++i) members += "\"k" + std::to_string(i) + "\":[1,2.5,\"v\",true],";
    members.back() = '}';
    std::string wide_numbers = "[";
    for (int i = 0; i < 8; ++i) wide_numbers += "0e" + std::to_string(400 + i) + "," + dbl_max() + ",";
    wide_numbers.back() = ']';
    const std::vector<std::pair<std::string, std::string>> lines{
        {"10 MB string argument", R"({"id":1,"cmd":"x","args":{"manifestJson":")" + big + "\"}}"},
        {"10 MB argument after 16 wide numbers",
         R"({"id":1,"cmd":"x","args":{"n":)" + wide_numbers + R"(,"manifestJson":")" + big + "\"}}"},
        {"10 MB string of escapes", R"({"id":1,"args":{"t":")" + escaped + "\"}}"},
        {"10 MB of small members", members}};
    std::vector<Figure> figures;
    for (const auto& [name, line] : lines) {
      auto ours = [&] {
        const auto start = Clock::now();
        if (read_json(line).status != JsonDocument::Status::Ok) throw std::runtime_error("not read: " + name);
        return seconds_since(start);
      };
      auto peer = [&] {
        const auto start = Clock::now();
        if (nlohmann::json::parse(line, nullptr, false).is_discarded()) throw std::runtime_error("not read: " + name);
        return seconds_since(start);
      };
      Figure f = alternate(name, pairs(10), ours, peer);
      f.note = std::to_string(static_cast<int>(line.size() / median(f.program) / 1e6)) + " MB/s";
      figures.push_back(std::move(f));
    }
    print_figures("read_json against nlohmann::json::parse (ratio below 1: the reader is faster)", "read_json",
                  "nlohmann", figures);
    return 0;
  });
}
