// The reader of bridge lines beside nlohmann's parser on three 10 MB lines:
// one long string argument (a manifest), a string of many escapes and an
// object of many small members. Each figure also gives the reader's MB/s.
#include <string>

#include "bench_support.hpp"
#include "core/json_reader.hpp"

using namespace arvelle;
using namespace arvelle::bench;

int main() {
  return guarded_main("json_reader_bench", [] {
    std::string big(10 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    std::string escaped;
    while (escaped.size() < (10u << 20)) escaped += "abc\\n\\\"\\u00e9d\xC3\xA9";
    std::string members = "{";
    for (int i = 0; members.size() < (10u << 20); ++i) members += "\"k" + std::to_string(i) + "\":[1,2.5,\"v\",true],";
    members.back() = '}';
    const std::vector<std::pair<std::string, std::string>> lines{
        {"10 MB string argument", R"({"id":1,"cmd":"x","args":{"manifestJson":")" + big + "\"}}"},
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
