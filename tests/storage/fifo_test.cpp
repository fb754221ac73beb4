// A FIFO where a file should be (project folders come from archives and
// other machines): every command answers at once, as for any file that
// cannot be read, and the bridge still ends with its input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "storage_env.hpp"

namespace arvelle::test {
namespace {

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

constexpr auto kPrompt = std::chrono::seconds(20);

TEST(FifoInPlaceOfAFile, EveryCommandAnswersAndTheBridgeEnds) {
  StorageEnv env;
  const auto proj = env.root / "proj";
  const auto ws = env.root / "ws";
  make_fifo(env.app_data() / "settings.json");
  make_fifo(env.app_data() / "projects-pipe");
  fs::create_symlink(env.app_data() / "projects-pipe", env.app_data() / "projects.json");
  make_fifo(proj / "project.arv");
  make_fifo(proj / "transcript.txt");
  make_fifo(env.root / "ws-pipe");
  fs::create_directories(ws);
  fs::create_symlink(env.root / "ws-pipe", ws / "arvelle.workspace.json");

  auto backend = env.start();
  const std::string not_regular = "the source path is neither a regular file nor a symlink to a regular file";
  struct Case {
    std::string cmd;
    Json args;
    std::function<void(const Json& reply)> check;
  };
  const auto is_null = [](const Json& r) { EXPECT_TRUE(ok_of(r).is_null()) << r.dump(); };
  const auto refused_with = [](std::string text) {
    return [text](const Json& r) { EXPECT_EQ(error_of(r), text); };
  };
  const std::vector<Case> cases{
      {"get_app_settings", Json::object(),
       [](const Json& r) {
         EXPECT_EQ(ok_of(r)["provider"], "ollama");
         EXPECT_EQ(ok_of(r)["google_grants_split"], true);
       }},
      {"get_projects", Json::object(), [](const Json& r) { EXPECT_EQ(ok_of(r), Json::array()); }},
      {"read_project_manifest", {{"dir", proj.string()}}, is_null},
      {"read_workspace_manifest", {{"dir", ws.string()}}, is_null},
      {"read_workspace_file", {{"path", (proj / "transcript.txt").string()}}, is_null},
      {"write_project_manifest", {{"dir", proj.string()}, {"manifestJson", "p"}}, refused_with(not_regular)},
      {"write_workspace_manifest", {{"dir", ws.string()}, {"manifestJson", "w"}}, refused_with(not_regular)},
      {"write_workspace_files",
       {{"files", Json::array({Json{{"path", (proj / "transcript.txt").string()}, {"content", "t"}}})}},
       refused_with("Failed to write '" + canonical_text(proj) + "/transcript.txt': not a regular file")},
      // Commands that read the roots from the settings file.
      {"list_dir_files", {{"dir", proj.string()}}, [](const Json& r) { EXPECT_EQ(error_of(r), ""); }},
      {"discover_workspace_projects", {{"dir", env.root.string()}},
       [](const Json& r) { EXPECT_EQ(error_of(r), ""); }},
  };
  // All at once: a call that waited would hold its pool thread and, with
  // it, the end of the bridge.
  std::vector<Json> ids;
  for (const auto& c : cases) ids.push_back(backend->send(c.cmd, c.args));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].cmd);
    cases[i].check(backend->wait_reply(ids[i], kPrompt));
  }
  EXPECT_TRUE(fs::is_fifo(proj / "project.arv")) << "a refused write changes nothing";
  EXPECT_TRUE(fs::is_fifo(proj / "transcript.txt"));

  // The two data files are rewritten whole, through the link for the list.
  EXPECT_TRUE(ok_of(backend->call("save_app_settings", {{"settings", Json{{"provider", "gemini"}}}}, kPrompt)).is_null());
  EXPECT_TRUE(ok_of(backend->call("save_projects", {{"projects", Json::array()}}, kPrompt)).is_null());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(env.app_data() / "settings.json")));
  EXPECT_EQ(ok_of(backend->call("get_app_settings", Json::object(), kPrompt))["provider"], "gemini");
  EXPECT_TRUE(fs::is_symlink(env.app_data() / "projects.json"));
  EXPECT_EQ(read_file(env.app_data() / "projects-pipe"), "[]");

  backend->close_input();
  const auto status = backend->wait_exit(kPrompt);
  ASSERT_TRUE(status) << "the bridge did not end with its input";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace arvelle::test
