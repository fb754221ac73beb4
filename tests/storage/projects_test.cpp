// The legacy projects list, projects.json.
#include <gtest/gtest.h>

#include <random>

#include "core/settings.hpp"
#include "storage/projects.hpp"
#include "support/quiet_shell.hpp"
#include "storage_env.hpp"

namespace arvelle::test {
namespace {

const char* kOneRecord = R"([{"id":"p1","name":"Talk","created_at_ms":1,"updated_at_ms":2,"job_id":null}])";

// Each case writes projects.json before a fresh backend starts and counts what get_projects
// returns. A single bad record, stray trailing text or bytes that are not UTF-8 make the whole
// list read as empty, never a partial list: "second record without name" has a valid first record
// yet expects 0.
TEST(ProjectsFile, WholeListOrNothing) {
  struct Case {
    std::string name, text;
    size_t expected;
  };
  // A record is either an object or a positional array of seven values, or eight with state last;
  // six or nine values are refused. Timestamps must be non-negative integers with no fraction or
  // exponent, and state must fit in a byte and may not be null, though it may be left out.
  const std::vector<Case> cases{
      {"empty list", "[]", 0},
      {"one record, state left out", kOneRecord, 1},
      {"white space after the list", std::string(kOneRecord) + "\n\t ", 1},
      {"seven-value array", R"([["p1","Talk",1,2,null,null,null]])", 1},
      {"eight-value array", R"([["p1","Talk",1,2,"j","/w","u",8]])", 1},
      {"second record without name",
       R"([{"id":"a","name":"A","created_at_ms":1,"updated_at_ms":1},{"id":"b","created_at_ms":1,"updated_at_ms":1}])",
       0},
      {"negative timestamp", R"([{"id":"a","name":"A","created_at_ms":-1,"updated_at_ms":1}])", 0},
      {"fractional timestamp", R"([{"id":"a","name":"A","created_at_ms":1.5,"updated_at_ms":1}])", 0},
      {"exponent timestamp", R"([{"id":"a","name":"A","created_at_ms":1e3,"updated_at_ms":1}])", 0},
      {"state beyond a byte", R"([{"id":"a","name":"A","created_at_ms":1,"updated_at_ms":1,"state":256}])", 0},
      {"state null", R"([{"id":"a","name":"A","created_at_ms":1,"updated_at_ms":1,"state":null}])", 0},
      {"duplicate key", R"([{"id":"a","id":"b","name":"A","created_at_ms":1,"updated_at_ms":1}])", 0},
      {"nine-value array", R"([["p1","Talk",1,2,null,null,null,1,1]])", 0},
      {"six-value array", R"([["p1","Talk",1,2,null,null]])", 0},
      {"text after the list", std::string(kOneRecord) + " x", 0},
      {"not UTF-8", "[\"\xff\"]", 0},
  };
  // A new StorageEnv per case keeps any file or backend from one case out of the next, and the
  // file is written before the backend starts.
  for (const auto& c : cases) {
    StorageEnv env;
    fs::create_directories(env.app_data());
    write_file(env.app_data() / "projects.json", c.text);
    auto backend = env.start();
    EXPECT_EQ(ok_of(backend->call("get_projects")).size(), c.expected) << c.name;
  }
}

// Nesting up to 512 levels reads normally and 513 reads as empty. The 100000-level case checks
// that very deep input is refused rather than taking the backend down.
TEST(ProjectsFile, ListsNestedBeyondTheBoundReadAsEmpty) {
  // One record with a member of nested arrays: the list, the record and the
  // member's arrays make `depth` levels in all.
  auto nested = [](size_t depth) {
    // The list and the record give two levels, so `depth` minus 2 brackets are added: depth 4
    // gives "extra":[[]], and depth 512 adds 510 pairs.
    return R"([{"id":"p1","name":"Talk","created_at_ms":1,"updated_at_ms":2,"extra":)" +
           std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}]";
  };
  struct Case {
    size_t depth;
    size_t expected;
  } cases[] = {{512, 1}, {513, 0}, {100'000, 0}};
  // One backend serves all cases while the file is rewritten between calls; the expected counts
  // change from call to call, so each get_projects reads the file afresh.
  StorageEnv env;
  fs::create_directories(env.app_data());
  auto backend = env.start();
  for (const auto& c : cases) {
    write_file(env.app_data() / "projects.json", nested(c.depth));
    EXPECT_EQ(ok_of(backend->call("get_projects")).size(), c.expected) << c.depth;
  }
  // After the deepest file has been read, an unrelated command must still answer.
  EXPECT_EQ(ok_of(backend->call("get_app_data_dir")), env.app_data().string()) << "the bridge goes on";
}

// Reading when no file exists gives an empty list and must not create the app data folder as a
// side effect.
TEST(ProjectsFile, NoFileReadsAsEmptyAndCreatesNothing) {
  StorageEnv env;
  auto backend = env.start();
  EXPECT_EQ(ok_of(backend->call("get_projects")), Json::array());
  EXPECT_FALSE(fs::exists(env.app_data()));
}

// The object record has its keys in scrambled order, an unknown "extra" member and a source_url;
// the array record has seven values, so no state.
TEST(ProjectsFile, RecordsReadInFileOrderWithTheirKeys) {
  StorageEnv env;
  fs::create_directories(env.app_data());
  write_file(env.app_data() / "projects.json",
             R"([{"state":9,"name":"B","id":"b","updated_at_ms":4,"created_at_ms":3,"source_url":"https://y/x","extra":{"deep":[1]}},)"
             R"(["a","A",1,2,"job",null,null]])");
  auto backend = env.start();
  const auto reply = backend->call("get_projects");
  // The unknown member is dropped and the missing state reads as 1. A null source_url is left out
  // of the answer, while null job_id and workspace_path are kept as null.
  const Json expected = Json::parse(R"([
    {"id":"b","name":"B","created_at_ms":3,"updated_at_ms":4,"job_id":null,"workspace_path":null,"source_url":"https://y/x","state":9},
    {"id":"a","name":"A","created_at_ms":1,"updated_at_ms":2,"job_id":"job","workspace_path":null,"state":1}])");
  EXPECT_EQ(ok_of(reply), expected);
  // Keys in declared order, as the answer line carries them.
  EXPECT_NE(backend->raw_stdout().find(
                R"({"id":"b","name":"B","created_at_ms":3,"updated_at_ms":4,"job_id":null,"workspace_path":null,)"
                R"("source_url":"https://y/x","state":9})"),
            std::string::npos);
}

// Saving writes the list pretty-printed with two-space indents and keys in a fixed order. Unknown
// keys are dropped, a missing state becomes 1 and a null source_url is left out. The largest u64
// timestamp, 18446744073709551615, comes back digit for digit, and non-ASCII text stays as raw
// UTF-8 while quotes are escaped.
TEST(ProjectsFile, SavedInFullWithKeysInOrder) {
  StorageEnv env;
  auto backend = env.start();
  const Json list = Json::array(
      {Json::parse(R"({"name":"T\u00e4lk \"1\"","id":"p1","created_at_ms":18446744073709551615,"updated_at_ms":2,"job_id":null,"unknown":true})"),
       Json::parse(R"(["p2","Two",5,6,"j2","/ws/p2","https://y/v",3])")});
  // A successful save answers null.
  EXPECT_TRUE(ok_of(backend->call("save_projects", {{"projects", list}})).is_null());
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"p1\",\n"
      "    \"name\": \"T\xc3\xa4lk \\\"1\\\"\",\n"
      "    \"created_at_ms\": 18446744073709551615,\n"
      "    \"updated_at_ms\": 2,\n"
      "    \"job_id\": null,\n"
      "    \"workspace_path\": null,\n"
      "    \"state\": 1\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"p2\",\n"
      "    \"name\": \"Two\",\n"
      "    \"created_at_ms\": 5,\n"
      "    \"updated_at_ms\": 6,\n"
      "    \"job_id\": \"j2\",\n"
      "    \"workspace_path\": \"/ws/p2\",\n"
      "    \"source_url\": \"https://y/v\",\n"
      "    \"state\": 3\n"
      "  }\n"
      "]";
  EXPECT_EQ(read_file(env.app_data() / "projects.json"), expected);
  // The file just written must read back as both records.
  EXPECT_EQ(ok_of(backend->call("get_projects")).size(), 2u);

  // An empty list is written as "[]" alone, with no newline or indent.
  EXPECT_TRUE(ok_of(backend->call("save_projects", {{"projects", Json::array()}})).is_null());
  EXPECT_EQ(read_file(env.app_data() / "projects.json"), "[]");
  // Replaced by a rename: no temporary file stays beside it.
  size_t entries = 0;
  // The app data folder started empty here, so projects.json must be its only entry.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(env.app_data())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Every record is checked before anything touches the disk, so one bad record means the file is
// not even created. The error names the argument and the command, then gives the record reader's
// complaint.
TEST(ProjectsFile, InvalidRecordRefusedBeforeAnythingIsWritten) {
  StorageEnv env;
  auto backend = env.start();
  const Json good = Json::parse(R"({"id":"a","name":"A","created_at_ms":1,"updated_at_ms":1})");
  const Json bad = Json::parse(R"({"id":"b","created_at_ms":1,"updated_at_ms":1})");
  const auto reply = backend->call("save_projects", {{"projects", Json::array({good, bad})}});
  EXPECT_EQ(error_of(reply), "invalid args `projects` for command `save_projects`: missing field `name`");
  EXPECT_FALSE(fs::exists(env.app_data() / "projects.json"));
}

// Path lookup that gives only the app data folder, here the scratch folder; the other lookups fail
// or give nothing, so the App can store only there.
class DataFolder : public PathResolver {
 public:
  explicit DataFolder(fs::path dir) : dir_(std::move(dir)) {}
  Result<fs::path> app_data_dir() const override { return dir_; }
  Result<fs::path> resource_dir() const override { return fail("none"); }
  Result<fs::path> home_dir() const override { return fail("none"); }
  std::optional<fs::path> documents_dir() const override { return std::nullopt; }

 private:
  fs::path dir_;
};

// Saves killed at any moment, as a user quitting hard would: the file is
// always old or new and whole, at most one temporary file is ever left
// beside it (however many saves died), and the next save removes it.
TEST(DataFileSaves, KilledSavesLeaveAtMostOneTemporaryFile) {
  ScratchDir tmp;
  QuietShell shell;
  DataFolder paths(tmp.path);
  App app(shell, paths);
  // Pairs a save of round `i` with a check that a file's text parses in full.
  struct Writer {
    const char* file;
    std::function<bool(int)> save;
    std::function<bool(const std::string&)> whole;
  };
  // Half a megabyte per save gives a kill a wide window to land partway through a write. The round
  // number appended to it makes each save's content differ.
  const std::string big(512 * 1024, 'x');
  const std::vector<Writer> writers{
      {"settings.json",
       [&](int i) {
         AppSettings s;
         s.output_path = big + std::to_string(i);
         return write_settings(tmp / "settings.json", s).has_value();
       },
       [](const std::string& text) { return parse_settings_text(text).has_value(); }},
      {"projects.json",
       [&](int i) {
         return save_projects(app, {ProjectRecord{.id = "p", .name = big + std::to_string(i)}}).has_value();
       },
       [](const std::string& text) { return parse_projects_text(text).has_value(); }},
  };
  // The fixed seed makes the kill delays, 0 to 400 microseconds, repeat from run to run.
  std::mt19937 rng(20240917);
  std::uniform_int_distribution<int> delay_us(0, 400);
  for (const auto& w : writers) {
    SCOPED_TRACE(w.file);
    // A first save that completes ensures a whole file exists before any kill, so every read after
    // a kill has at least the old version to find.
    ASSERT_TRUE(w.save(0));
    size_t most_left = 0;
    // Each round forks a child that saves in an endless loop, then kills it after the drawn delay.
    for (int round = 0; round < 200; ++round) {
      kill_writer_after(
          [&] {
            for (int i = 1;; ++i) (void)w.save(i);
          },
          std::chrono::microseconds(delay_us(rng)));
      // Whichever save the kill interrupted, the file must parse in full.
      ASSERT_TRUE(w.whole(read_file(tmp / w.file))) << "round " << round;
      // The data file itself is subtracted, so any other name in the folder counts as a leftover
      // temporary file.
      most_left = std::max(most_left, names_in(tmp.path).size() - 1);
    }
    EXPECT_LE(most_left, 1u) << "temporary files piled up";
    // A save that completes must clear whatever temporary file was left, leaving only the data
    // file.
    ASSERT_TRUE(w.save(1));
    EXPECT_EQ(names_in(tmp.path), std::set<std::string>{w.file});
    // Removing the file keeps this writer's leftovers out of the next writer's count.
    fs::remove(tmp / w.file);
  }
}

// Each malformed record gives a fixed complaint text. A wrong type of value and an out-of-range
// value are worded differently, a non-record value is a type error, and a positional array of six
// or nine values gives a length error naming 8 elements.
TEST(ProjectRecordReader, Complaints) {
  struct Case {
    std::string json, error;
  };
  const std::vector<Case> cases{
      {R"({"name":"A","created_at_ms":1,"updated_at_ms":1})", "missing field `id`"},
      {R"({"id":"a","name":"A","updated_at_ms":1})", "missing field `created_at_ms`"},
      {R"({"id":5,"name":"A","created_at_ms":1,"updated_at_ms":1})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","name":"A","created_at_ms":-1,"updated_at_ms":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","name":"A","created_at_ms":1.5,"updated_at_ms":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","name":"A","created_at_ms":1,"updated_at_ms":1,"state":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"id":"a","name":"A","created_at_ms":1,"updated_at_ms":1,"job_id":7})",
       "invalid type: integer `7`, expected a string"},
      {R"(["a","A",1,2,null,null])", "invalid length 6, expected struct ProjectRecord with 8 elements"},
      {R"(["a","A",1,2,null,null,null,1,0])", "invalid length 9, expected struct ProjectRecord with 8 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct ProjectRecord"},
  };
  for (const auto& c : cases) {
    auto r = parse_project_record(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // A repeated known key is caught when the file's text is read through parse_projects_text.
  auto dup = parse_projects_text(R"([{"id":"a","name":"A","name":"B","created_at_ms":1,"updated_at_ms":1}])");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `name`");
  // A repeated unknown name, or one inside a nested value, is no fault.
  EXPECT_TRUE(parse_projects_text(
      R"([{"id":"a","x":1,"x":2,"name":"A","created_at_ms":1,"updated_at_ms":1,"more":{"id":1,"id":2}}])"));
}

}  // namespace
}  // namespace arvelle::test
