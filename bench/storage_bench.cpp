// Storage commands through the real `arvelle --headless`, as the page calls
// them, beside bare tools or system calls doing the same work:
//   discover_workspace_projects, 10,000 project folders
//       vs  find -maxdepth 2 -name project.arv
//   list_dir_files, 100,000 files
//       vs  find -maxdepth 1 -type f
//   write_project_manifest, 1 KB / 1 MB / 10 MB
//       vs  the same replacement done bare: backup copy of the old file,
//           temporary file written and fsynced, renamed over, folder fsynced
//       and, as a second figure, the floor of any bridge of lines over a
//       pipe beside the same bare replacement: the same command line sent
//       through a pipe (enlarged, as the bridge's own) to a bare reader
//       that then does the bare replacement of as many bytes as the
//       manifest holds, with no JSON read at all
//   copy_file, 1 GB (ARVELLE_BENCH_COPY_MB to change)
//       vs  cp
// Goals: at most 1.5 x find, 1.5 x the bare write for 1 MB and 10 MB, 1.1 x cp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "bench_support.hpp"

namespace {

using namespace arvelle::bench;

void touch(const fs::path& p, std::string_view content = "") { write_text(p, content); }

void make_project_tree(const fs::path& d) {
  for (int i = 0; i < 10000; ++i) {
    const auto p = d / ("project-" + std::to_string(i));
    fs::create_directories(p);
    touch(p / "project.arv", "{}");
    touch(p / "transcript.json", "[]");
  }
}

void make_file_tree(const fs::path& d) {
  fs::create_directories(d);
  for (int i = 0; i < 100000; ++i) touch(d / ("frame-" + std::to_string(i) + ".jpg"));
}

void make_big_source(const fs::path& p) {
  const char* mb_env = std::getenv("ARVELLE_BENCH_COPY_MB");
  const long mb = mb_env ? std::atol(mb_env) : 1024;
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 24);
  for (long i = 0; i < mb; ++i)
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  ::close(fd);
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("bare write: ") + what + ": " + std::strerror(errno));
}

// The manifest replacement with system calls only: what the writer must
// do at the least to keep a backup and survive a crash.
void bare_replace(const fs::path& dir, const std::string& bytes) {
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(d >= 0, "open folder");
  const int old = ::openat(d, "project.arv", O_RDONLY | O_CLOEXEC);
  if (old >= 0) {
    ::unlinkat(d, "project.arv.bak", 0);
    const int bak = ::openat(d, "project.arv.bak", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    check(bak >= 0, "open backup");
    while (::copy_file_range(old, nullptr, bak, nullptr, size_t{1} << 30, 0) > 0) {
    }
    ::close(bak);
    ::close(old);
  }
  ::unlinkat(d, ".project.arv.tmp", 0);
  const int tmp = ::openat(d, ".project.arv.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  check(tmp >= 0, "open temporary");
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(tmp, rest.data(), rest.size());
    check(n > 0, "write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  check(::fsync(tmp) == 0, "fsync");
  ::close(tmp);
  check(::renameat(d, ".project.arv.tmp", d, "project.arv") == 0, "rename");
  check(::fsync(d) == 0, "fsync folder");
  ::close(d);
}

// The line floor's reader: for each line on standard input, the bare
// replacement of its first `size` bytes in `dir`, then one short line back.
int line_floor_main(const char* dir, const char* size_text) {
  const size_t size = std::stoul(size_text);
  (void)::fcntl(0, F_SETPIPE_SZ, 1 << 20);
  std::string line;
  static char buf[1 << 20];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    for (const char* p = buf; p != buf + n;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(buf + n - p)));
      line.append(p, nl ? nl : buf + n);
      if (!nl) break;
      bare_replace(dir, line.substr(0, std::min(size, line.size())));
      line.clear();
      if (::write(1, "{}\n", 3) != 3) return 1;
      p = nl + 1;
    }
  }
}

double timed_tool(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  if (!run_quietly(argv)) throw std::runtime_error(argv[0] + " failed");
  return seconds_since(start);
}

int bench_main() {
  Backend backend;
  const fs::path root = backend.workspace();
  std::vector<Figure> figures;

  const fs::path projects = root / "projects";
  make_project_tree(projects);
  const auto discover = backend.line("discover_workspace_projects", {{"dir", projects.string()}});
  figures.push_back(alternate(
      "discover_workspace_projects, 10,000 folders", pairs(9), [&] { return backend.timed_call(discover); },
      [&] {
        return timed_tool({"find", projects.string(), "-maxdepth", "2", "-name", "project.arv"});
      }));
  fs::remove_all(projects);

  const fs::path frames = root / "frames";
  make_file_tree(frames);
  const auto list = backend.line("list_dir_files", {{"dir", frames.string()}});
  figures.push_back(alternate(
      "list_dir_files, 100,000 files", pairs(9), [&] { return backend.timed_call(list); },
      [&] {
        return timed_tool({"find", frames.string(), "-maxdepth", "1", "-type", "f"});
      }));
  fs::remove_all(frames);

  const fs::path ours = root / "manifest", bare = Scratch::dir() / "bare-manifest";
  fs::create_directories(bare);
  for (const auto& [label, bytes, count] :
       {std::tuple{"1 KB", size_t{1} << 10, 31}, {"1 MB", size_t{1} << 20, 15}, {"10 MB", size_t{10} << 20, 7}}) {
    // Two-space indented JSON text, as the page writes it.
    std::string manifest = "{\n  \"projects\": [\n";
    while (manifest.size() < bytes)
      manifest +=
          "    {\"id\": \"p\", \"title\": \"A project title\", "
          "\"tags\": []},\n";
    manifest.resize(bytes);
    const auto write = backend.line("write_project_manifest", {{"dir", ours.string()}, {"manifestJson", manifest}});
    // The first write of each side makes the file the later ones back up.
    backend.call(write);
    bare_replace(bare, manifest);
    const fs::path floor_dir = Scratch::dir() / "floor-manifest";
    fs::create_directories(floor_dir);
    LinePeer floor({"/proc/self/exe", "--line-floor", floor_dir.string(), std::to_string(bytes)}, {});
    const auto floor_write = [&] {
      floor.send(write);
      floor.next_line();
    };
    floor_write();
    // The three sides in turn, the order turning each round, so that each
    // round's runs meet the disk alike; both figures share the bare runs.
    // Each run starts with nothing left to write back: a sync pays for the
    // dirty data of every file written before it (a journal commit), which
    // would charge one side for the run before it.
    const std::function<void()> sides[] = {[&] { backend.timed_call(write); }, floor_write,
                                           [&] { bare_replace(bare, manifest); }};
    std::vector<double> times[3];
    for (int round = 0; round < pairs(count); ++round) {
      for (int k = 0; k < 3; ++k) {
        const int side = (round + k) % 3;
        ::sync();
        const auto start = Clock::now();
        sides[side]();
        times[side].push_back(seconds_since(start));
      }
      std::fprintf(stderr, "  write_project_manifest, %s: round %d/%d\n", label, round + 1, pairs(count));
    }
    figures.push_back({std::string("write_project_manifest, ") + label, times[0], times[2], {}});
    figures.push_back({std::string("  line floor, ") + label, times[1], times[2], {}});
  }
  fs::remove_all(ours);
  fs::remove_all(bare);

  const fs::path source = Scratch::dir() / "source.bin";
  make_big_source(source);
  const fs::path media = root / "media", cp_out = Scratch::dir() / "cp";
  fs::create_directories(cp_out);
  const auto copy = backend.line(
      "copy_file",
      {{"sourcePath", source.string()}, {"outputDir", media.string()}, {"fileId", "clip"}, {"extension", "bin"}});
  figures.push_back(alternate(
      "copy_file, " + std::to_string(fs::file_size(source) >> 20) + " MB", pairs(3),
      [&] { return backend.timed_call(copy); },
      [&] {
        return timed_tool({"cp", "-f", source.string(), (cp_out / "clip-source-video.bin").string()});
      },
      // A fresh target each time, as when a file is first brought in; the
      // freeing of an older copy is not part of the copy.
      [&] {
        fs::remove_all(media);
        fs::remove(cp_out / "clip-source-video.bin");
      }));

  print_figures(
      "arvelle = the command through the headless bridge (line floor: the "
      "line through a pipe to a bare reader, then the bare replacement); "
      "peer = find, cp, or the bare replacement.",
      "arvelle", "peer", figures);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--line-floor") return line_floor_main(argv[2], argv[3]);
  return guarded_main("storage_bench", bench_main);
}
