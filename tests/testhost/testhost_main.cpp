// The backend with extra commands that let tests reach what the page
// cannot: a job that throws, a job that sleeps, registered children, the
// page's platform operations.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/registries.hpp"
#include "core/startup.hpp"
#include <glib.h>

#include "shell/page_files.hpp"
#include "shell/page_operations.hpp"
#include "support/processes.hpp"

using namespace arvelle;

namespace {

long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Result<OJson> throwing(App&, const Args&) { throw std::runtime_error("boom"); }

Result<OJson> sleep_ms(App&, const Args& args) {
  const long start = now_us();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(args.number("ms"))));
  return OJson{{"start_us", start}, {"end_us", now_us()}};
}

Result<OJson> echo_args(App&, const Args& args) {
  OJson out = OJson::object();
  out["text"] = args.string("text");
  out["count"] = args.number("count");
  out["flag"] = args.optional_bool("flag") ? OJson(*args.optional_bool("flag")) : OJson(nullptr);
  out["names"] = args.value("names").is_null() ? OJson(nullptr) : OJson(args.strings("names"));
  return out;
}

// Jobs that hold a pool thread each until released.
std::mutex hold_mutex;
std::condition_variable hold_changed;
int holding = 0;
bool released = false;

void hold() {
  std::unique_lock lock(hold_mutex);
  ++holding;
  hold_changed.notify_all();
  hold_changed.wait(lock, [] { return released; });
  --holding;
}

int holds_submitted = 0;

// Ends the holding jobs and answers once their threads wait for work again.
Result<OJson> release(App&, const Args&) {
  {
    std::lock_guard lock(hold_mutex);
    released = true;
    hold_changed.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (BlockingPool::shared().load().idle < static_cast<size_t>(holds_submitted)) {
    if (std::chrono::steady_clock::now() > deadline) return fail("the released threads did not come back");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return OJson(nullptr);
}

// Occupies every thread of the pool with a holding job (also one that
// other work, such as the start-up migrations, leaves idle later), then
// makes the start of any further thread fail.
Result<OJson> occupy_pool(App&, const Args&) {
  BlockingPool& pool = BlockingPool::shared();
  int submitted = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto load = pool.load();
    int started;
    {
      std::lock_guard lock(hold_mutex);
      started = holding;
    }
    if (submitted > 0 && started == submitted && load.threads == static_cast<size_t>(submitted) &&
        load.idle == 0 && load.queued == 0)
      break;
    if (submitted == 0 || load.idle > load.queued) {
      pool.submit(hold);
      ++submitted;
    }
    if (std::chrono::steady_clock::now() > deadline) return fail("the pool did not settle");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // New threads now ask for a stack far larger than the machine can map,
  // so none can start, whatever memory other threads give back meanwhile.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("pthread_attr_init failed");
  pthread_attr_setstacksize(&attr, size_t{1} << 46);
  const int rc = pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("pthread_setattr_default_np failed");
  holds_submitted = submitted;
  return OJson{{"holding", submitted}};
}

Result<OJson> spawn_sidecar(App& app, const Args&) {
  SpawnOptions options;
  options.argv = {"sleep", "1000"};
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(child.error());
  auto shared = std::make_shared<ChildProcess>(std::move(*child));
  const pid_t pid = shared->pid();
  app.state<SidecarRegistry>()->add(shared);
  // The owner's reference: reaped by a thread of its own, as a sidecar
  // task would after the kill.
  std::thread([shared] { (void)shared->wait(); }).detach();
  return OJson{{"pid", pid}};
}

// Runs a program by bare name, as the media commands do, and answers its output.
Result<OJson> run_tool(App&, const Args& args) {
  auto run = run_and_collect({args.string("name")});
  if (!run) return fail(run.error());
  return OJson(run->first.stdout_text);
}

// Asks for more memory than the process may have.
Result<OJson> allocate(App&, const Args& args) {
  std::vector<char> block(static_cast<size_t>(args.number("bytes")));
  return OJson(block.size());
}

// Holds a block of memory a while, as a call waiting on a slow server does.
Result<OJson> allocate_and_hold(App&, const Args& args) {
  std::vector<char> block(static_cast<size_t>(args.number("bytes")), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(args.number("ms"))));
  return OJson(block.size());
}

// Answers a string of the given size.
Result<OJson> big_result(App&, const Args& args) {
  return OJson(std::string(static_cast<size_t>(args.number("bytes")), 'r'));
}

// Answers `count` small records, as a caption fetch answers its cues: a
// large answer made of many small blocks of memory.
Result<OJson> many_records(App&, const Args& args) {
  OJson records = OJson::array();
  const auto count = static_cast<size_t>(args.number("count"));
  for (size_t i = 0; i < count; ++i)
    records.push_back(OJson{{"start_ms", i}, {"end_ms", i + 1}, {"text", "and so the rolling line from before " + std::to_string(i)}});
  return records;
}

// Limits the address space to what the process holds at start plus
// ARVELLE_TESTHOST_SPARE_ADDRESS_SPACE bytes.
void limit_address_space() {
  const char* spare = std::getenv("ARVELLE_TESTHOST_SPARE_ADDRESS_SPACE");
  if (!spare) return;
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + std::stoull(spare);
  const rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) std::abort();
}

Result<OJson> emit_event(App& app, const Args& args) {
  app.events().emit(args.string("name"), OJson{{"value", args.number("value")}});
  return OJson(nullptr);
}

// The test host has no page process to hand the files the page reads whole
// to: it reads each file handed over at once, from the descriptor that the
// backend opened and judged, and names it by its bytes in base64, so that a
// test sees exactly what was opened.
class ReadBackFiles final : public PageFiles {
 public:
  Result<std::string> hand_over(Fd file, uint64_t size) override {
    auto bytes = read_to_end(file.get());
    if (!bytes) return fail(bytes.error());
    if (bytes->size() != size) return fail("the file handed over is not of its size");
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
    std::string handle(text);
    g_free(text);
    return handle;
  }
};

// Runs one of the page's platform operations as the page would, and answers
// what the page would get.
Result<OJson> page_operation(App& app, const Args& args) {
  static std::once_flag files_registered;
  std::call_once(files_registered, [&app] { app.manage<PageFiles>(std::make_shared<ReadBackFiles>()); });
  auto answer = std::make_shared<std::promise<Result<OJson>>>();
  auto answered = answer->get_future();
  const Json& op_args = args.value("args").is_null() ? Json::object() : args.value("args");
  if (!page_operations().dispatch(app, args.string("op"), op_args,
                                  [answer](Result<OJson> result) { answer->set_value(std::move(result)); }))
    return fail(operation_not_granted(args.string("op")));
  return answered.get();
}

}  // namespace

int main(int argc, char** argv) {
  CommandTable rows{
      {"test_join_reject", Mode::Blocking, {}, join::reject("Task error: {}"), throwing},
      {"test_join_bare", Mode::Blocking, {}, join::reject(), throwing},
      {"test_join_answer", Mode::Blocking, {}, join::answer(OJson{{"ok", false}}), throwing},
      {"test_join_log", Mode::Blocking, {}, join::answer_and_log(OJson(""), "Keychain task join error: {}"), throwing},
      {"test_async_throw", Mode::Async, {}, nullptr, throwing},
      {"test_sleep", Mode::Blocking, {{"ms", ArgKind::Number}}, join::reject(), sleep_ms},
      {"test_sync_sleep", Mode::Sync, {{"ms", ArgKind::Number}}, nullptr, sleep_ms},
      {"test_args",
       Mode::Sync,
       {{"text", ArgKind::String}, {"count", ArgKind::Number}, {"flag", ArgKind::Bool, true},
        {"names", ArgKind::StringArray, true}},
       nullptr,
       echo_args},
      {"test_occupy_pool", Mode::Sync, {}, nullptr, occupy_pool},
      {"test_release", Mode::Sync, {}, nullptr, release},
      {"test_spawn_registered", Mode::Blocking, {}, join::reject(), test::spawn_registered_with_grandchild},
      {"test_spawn_sidecar", Mode::Blocking, {}, join::reject(), spawn_sidecar},
      {"test_run_tool", Mode::Blocking, {{"name", ArgKind::String}}, join::reject(), run_tool},
      {"test_page_operation", Mode::Blocking, {{"op", ArgKind::String}, {"args", ArgKind::Object, true}},
       join::reject(), page_operation},
      {"test_emit", Mode::Blocking, {{"name", ArgKind::String}, {"value", ArgKind::Number}}, join::reject(), emit_event},
      {"test_allocate", Mode::Blocking, {{"bytes", ArgKind::Number}}, join::reject("Task error: {}"), allocate},
      {"test_allocate_and_hold", Mode::Blocking, {{"bytes", ArgKind::Number}, {"ms", ArgKind::Number}},
       join::reject("Task error: {}"), allocate_and_hold},
      {"test_big_result", Mode::Blocking, {{"bytes", ArgKind::Number}}, join::reject("Task error: {}"), big_result},
      {"test_many_records", Mode::Blocking, {{"count", ArgKind::Number}}, join::reject("Task error: {}"), many_records},
  };
  limit_address_space();
  return run(argc, argv, std::move(rows));
}
