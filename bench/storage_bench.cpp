// Storage commands beside the plain tools that do the same work:
//   discovery of 10,000 project folders   vs  find DIR -maxdepth 2 -name project.arv
//   listing of 100,000 files              vs  find DIR -maxdepth 1 -type f
//   manifest write (1 KB, 1 MB)           vs  a bare write + fsync + rename loop
//   source copy (1 GB, ARVELLE_BENCH_COPY_MB to change)  vs  cp
// Goals: at most 1.5 x find, 1.3 x the bare loop, 1.1 x cp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "storage/atomic_write.hpp"
#include "storage/discovery.hpp"
#include "storage/workspace_files.hpp"

namespace fs = std::filesystem;
using namespace arvelle;

extern char** environ;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "arvelle-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(scratch(), ec);
  }
} cleanup;

void touch(const fs::path& p, const std::string& content = "") {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  (void)write_all(fd, content);
  ::close(fd);
}

const fs::path& project_tree() {
  static const fs::path dir = [] {
    const auto d = scratch() / "projects";
    for (int i = 0; i < 10000; ++i) {
      const auto p = d / ("project-" + std::to_string(i));
      fs::create_directories(p);
      touch(p / "project.arv", "{}");
      touch(p / "transcript.json", "[]");
    }
    return d;
  }();
  return dir;
}

const fs::path& file_tree() {
  static const fs::path dir = [] {
    const auto d = scratch() / "frames";
    fs::create_directories(d);
    for (int i = 0; i < 100000; ++i) touch(d / ("frame-" + std::to_string(i) + ".jpg"));
    return d;
  }();
  return dir;
}

void run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int status;
  waitpid(pid, &status, 0);
}

WorkspaceRoots roots_at(const fs::path& p) { return {p.string(), std::nullopt}; }

void BM_DiscoverProjects(benchmark::State& state) {
  const auto& dir = project_tree();
  for (auto _ : state) benchmark::DoNotOptimize(discover_workspace_projects(dir.string(), roots_at(dir)));
}
BENCHMARK(BM_DiscoverProjects)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindProjects(benchmark::State& state) {
  const auto& dir = project_tree();
  for (auto _ : state) run_quietly({"find", dir.string(), "-maxdepth", "2", "-name", "project.arv"});
}
BENCHMARK(BM_FindProjects)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListDirFiles(benchmark::State& state) {
  const auto& dir = file_tree();
  for (auto _ : state) benchmark::DoNotOptimize(list_dir_files(dir.string(), roots_at(dir)));
}
BENCHMARK(BM_ListDirFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindFiles(benchmark::State& state) {
  const auto& dir = file_tree();
  for (auto _ : state) run_quietly({"find", dir.string(), "-maxdepth", "1", "-type", "f"});
}
BENCHMARK(BM_FindFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per-write latencies, reported as median and p99.
template <class Write>
void latency_run(benchmark::State& state, Write write) {
  const std::string bytes(static_cast<size_t>(state.range(0)), 'm');
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    write(bytes);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_WriteProjectManifest(benchmark::State& state) {
  const auto path = (scratch() / "manifest/project.arv").string();
  latency_run(state, [&](const std::string& bytes) { (void)atomic_write_with_backup(path, bytes); });
}
BENCHMARK(BM_WriteProjectManifest)->Arg(1 << 10)->Arg(1 << 20)->Iterations(200)->UseRealTime();

void BM_BareWriteSyncRename(benchmark::State& state) {
  const auto dir = scratch() / "bare";
  fs::create_directories(dir);
  const auto path = (dir / "project.arv").string(), temp = (dir / ".project.arv.tmp").string();
  latency_run(state, [&](const std::string& bytes) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)write_all(fd, bytes);
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), path.c_str());
  });
}
BENCHMARK(BM_BareWriteSyncRename)->Arg(1 << 10)->Arg(1 << 20)->Iterations(200)->UseRealTime();

const fs::path& big_source() {
  static const fs::path path = [] {
    const char* mb_env = std::getenv("ARVELLE_BENCH_COPY_MB");
    const long mb = mb_env ? std::atol(mb_env) : 1024;
    const auto p = scratch() / "source.bin";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 24);
    for (long i = 0; i < mb; ++i) (void)write_all(fd, chunk);
    ::close(fd);
    return p;
  }();
  return path;
}

void BM_CopyFile(benchmark::State& state) {
  const auto out = scratch() / "workspace/media";
  const auto& source = big_source();
  for (auto _ : state) {
    // A fresh target each time, as when a file is first brought in; the
    // freeing of an older copy is not part of the copy.
    state.PauseTiming();
    fs::remove(out / "clip-source-video.bin");
    state.ResumeTiming();
    benchmark::DoNotOptimize(copy_file(source.string(), out.string(), "clip", "bin", roots_at(scratch())));
  }
}
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Cp(benchmark::State& state) {
  const auto out = scratch() / "cp";
  fs::create_directories(out);
  const auto& source = big_source();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out / "clip-source-video.bin");
    state.ResumeTiming();
    run_quietly({"cp", "-f", source.string(), (out / "clip-source-video.bin").string()});
  }
}
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
