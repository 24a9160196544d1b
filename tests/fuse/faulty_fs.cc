// A FUSE file system for the end-to-end tests, in one of these modes:
//   faulty_fs stuck MOUNTPOINT  never answers a request to look at anything
//                               (a hung daemon, an unreachable server);
//   faulty_fs eio MOUNTPOINT    holds the directory /d with the entries
//                               "bad" (looking at it fails with EIO) and
//                               f000 .. f199, all dated 2020; listing /d
//                               fails with EIO after its first chunk;
//   faulty_fs many MOUNTPOINT   holds the directory /d with the entries
//                               f00000 .. f19999, all dated 2020, listed
//                               whole;
//   faulty_fs young MOUNTPOINT  holds the directory /d with the files
//                               y000 .. y049 dated at its start and
//                               o000 .. o049 dated 2020, and writes a line
//                               "look PATH" to standard output for every
//                               request to look at an entry.
// It stays in the foreground, single-threaded, until it is unmounted or
// killed.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>

namespace {

constexpr int kYoungFiles = 50;
constexpr time_t kOld = 1578657600;  // 2020-01-10 12:00 UTC
bool stuck = false;
bool many = false;
bool young = false;
int files = 200;
time_t started = 0;
std::set<std::string> deleted;

void* Init(struct fuse_conn_info* connection, struct fuse_config* config) {
  // Listings go through readdir alone, so that "bad" is listed as a name.
  connection->want &= ~FUSE_CAP_READDIRPLUS;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

std::string FileName(int i, char first = 'f') {
  char name[16];
  snprintf(name, sizeof name, many ? "%c%05d" : "%c%03d", first, i);
  return name;
}

// In the mode "young": whether `p` is one of its files, and how old.
bool YoungModeFile(const std::string& p, bool& is_young) {
  if (p.size() != 7 || p.rfind("/d/", 0) != 0 || (p[3] != 'y' && p[3] != 'o')) return false;
  int i = atoi(p.c_str() + 4);
  is_young = p[3] == 'y';
  return i < kYoungFiles && FileName(i, p[3]) == p.substr(3) && deleted.count(p) == 0;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  if (stuck) {
    for (;;) pause();
  }
  memset(st, 0, sizeof *st);
  st->st_atime = st->st_mtime = st->st_ctime = kOld;
  std::string p = path;
  if (young) {
    printf("look %s\n", path);
    fflush(stdout);
    bool is_young = false;
    if (YoungModeFile(p, is_young)) {
      if (is_young) st->st_atime = st->st_mtime = st->st_ctime = started;
      st->st_mode = S_IFREG | 0644;
      st->st_nlink = 1;
      return 0;
    }
    if (p != "/" && p != "/d") return -ENOENT;
  }
  if (p == "/" || p == "/d") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (p == "/d/bad") return -EIO;
  if (p.rfind("/d/f", 0) == 0 && deleted.count(p) == 0) {
    int i = atoi(p.c_str() + 4);
    if (FileName(i) == p.substr(3) && i < files) {
      st->st_mode = S_IFREG | 0644;
      st->st_nlink = 1;
      return 0;
    }
  }
  return -ENOENT;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
            struct fuse_file_info*, enum fuse_readdir_flags) {
  std::string p = path;
  if (p == "/") {
    if (offset == 0) {
      fill(buffer, ".", nullptr, 1, static_cast<fuse_fill_dir_flags>(0));
      fill(buffer, "..", nullptr, 2, static_cast<fuse_fill_dir_flags>(0));
      fill(buffer, "d", nullptr, 3, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
  }
  if (p != "/d") return -ENOENT;
  const auto flags = static_cast<fuse_fill_dir_flags>(0);
  if (young) {
    // Offsets of 0: libfuse hands out the listing in chunks itself.
    fill(buffer, ".", nullptr, 0, flags);
    fill(buffer, "..", nullptr, 0, flags);
    for (int i = 0; i < kYoungFiles; ++i) {
      for (char first : {'y', 'o'}) {
        std::string name = FileName(i, first);
        if (deleted.count("/d/" + name) == 0) fill(buffer, name.c_str(), nullptr, 0, flags);
      }
    }
    return 0;
  }
  if (many) {
    // Offsets: 1 and 2 the dots, 3 + i the file i.
    for (off_t next = offset + 1; next <= 2 + files; ++next) {
      const char* name = next == 1 ? "." : next == 2 ? ".." : nullptr;
      std::string file;
      if (name == nullptr) {
        file = FileName(static_cast<int>(next - 3));
        if (deleted.count("/d/" + file) != 0) continue;
        name = file.c_str();
      }
      if (fill(buffer, name, nullptr, next, flags)) break;
    }
    return 0;
  }
  // Only the first chunk is ever given.
  if (offset != 0) return -EIO;
  off_t next = 1;
  if (fill(buffer, ".", nullptr, next++, flags) || fill(buffer, "..", nullptr, next++, flags) ||
      fill(buffer, "bad", nullptr, next++, flags)) {
    return 0;
  }
  for (int i = 0; i < files; ++i) {
    std::string name = FileName(i);
    if (deleted.count("/d/" + name) != 0) continue;
    if (fill(buffer, name.c_str(), nullptr, next++, flags)) break;
  }
  return 0;
}

int Unlink(const char* path) {
  bool is_young = false;
  if (young && !YoungModeFile(path, is_young)) return -ENOENT;
  struct stat st;
  int result = young ? 0 : GetAttr(path, &st, nullptr);
  if (result != 0) return result;
  deleted.insert(path);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3 || (strcmp(argv[1], "stuck") != 0 && strcmp(argv[1], "eio") != 0 &&
                    strcmp(argv[1], "many") != 0 && strcmp(argv[1], "young") != 0)) {
    fprintf(stderr, "usage: faulty_fs stuck|eio|many|young MOUNTPOINT\n");
    return 2;
  }
  stuck = strcmp(argv[1], "stuck") == 0;
  many = strcmp(argv[1], "many") == 0;
  young = strcmp(argv[1], "young") == 0;
  if (many) files = 20000;
  started = time(nullptr);
  struct fuse_operations operations = {};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.unlink = Unlink;
  char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), argv[2], nullptr};
  return fuse_main(4, args, &operations, nullptr);
}
