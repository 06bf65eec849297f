// The record of delivered messages: reading it with the file checks,
// durable appends, and writing it anew when identities are forgotten.
#include "delivery/uid_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::string_view HEADER = "pullbox delivery record 1\n";
// Longer lines than this are no line pullbox writes (the longest, an
// account key, stays below 2,300 characters).
constexpr std::size_t LINE_MAX = 4096;
// An account's blocks are merged into one when the file is written anew;
// appends add a block per query, so after this many the file is compacted.
constexpr int BLOCKS_MAX = 16;

bool is_token(std::string_view s, bool blanks) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if ((c < 0x21 || c > 0x7e) && !(blanks && c == ' ')) return false;
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes a directory's entries, so that a rename in it survives a crash.
// A file system that cannot flush a directory (EINVAL) has nothing to do.
bool sync_directory(const std::string& file) {
  std::size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0 || errno == EINVAL;
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

}  // namespace

std::string record_encode(std::string_view value) {
  if (value.empty()) return "%";
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c < 0x21 || c > 0x7e || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string record_account_key(const char* family, const HostRecord& host, unsigned port) {
  std::string key = record_encode(family);
  const std::string port_text = std::to_string(port);
  for (std::string_view field : {host.servername.view(), std::string_view(port_text),
                                 host.remotename.view(), host.remotefolder.view(),
                                 host.localname.view()}) {
    key += ' ';
    key += record_encode(field);
  }
  return key;
}

DeliveryRecord::~DeliveryRecord() {
  if (fd_ >= 0) close(fd_);
}

bool DeliveryRecord::load(const std::string& path, const std::string& account) {
  path_ = path;
  key_ = account;
  // No link is followed, and a FIFO planted there does not block the open.
  fd_ = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ENOENT) return true;  // nothing delivered yet
    if (errno == ELOOP) {
      std::fprintf(stderr, "pullbox: delivery record %s must not be a symbolic link\n",
                   path.c_str());
    } else {
      std::fprintf(stderr, "pullbox: cannot read delivery record %s: %s\n", path.c_str(),
                   std::strerror(errno));
    }
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    std::fprintf(stderr, "pullbox: cannot read delivery record %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "pullbox: delivery record %s is not a regular file\n", path.c_str());
    return false;
  }
  if (st.st_nlink != 1) {
    // Another name for the file would get the appends meant for the record.
    std::fprintf(stderr, "pullbox: delivery record %s must have no other links\n", path.c_str());
    return false;
  }
  if (st.st_uid != getuid()) {
    std::fprintf(stderr, "pullbox: delivery record %s must be owned by you\n", path.c_str());
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    std::fprintf(stderr,
                 "pullbox: delivery record %s must have no more than -rw------- permissions\n",
                 path.c_str());
    return false;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "pullbox: cannot read delivery record %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return parse(text);
}

bool DeliveryRecord::parse(const std::string& text) {
  auto damaged = [&](int line) {
    std::fprintf(stderr, "pullbox: delivery record %s is damaged at line %d\n", path_.c_str(),
                 line);
    return false;
  };
  if (text.size() < HEADER.size()) {
    // Empty, or cut off while it was first written: nothing is recorded.
    if (!HEADER.starts_with(text)) return damaged(1);
    dirty_ = true;
    return true;
  }
  if (text.compare(0, HEADER.size(), HEADER) != 0) return damaged(1);

  Account* current = nullptr;
  bool current_mine = false;
  int my_blocks = 0;
  int line = 1;
  for (std::size_t pos = HEADER.size(); pos < text.size();) {
    ++line;
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      // A last line without its line end is an append that a crash cut
      // off: its identity counts as not recorded, and the file is written
      // anew before anything is appended to it.
      dirty_ = true;
      break;
    }
    std::string_view l(text.data() + pos, end - pos);
    pos = end + 1;
    if (l.size() > LINE_MAX) return damaged(line);
    if (l.starts_with("account ")) {
      std::string key(l.substr(8));
      if (!is_token(key, true)) return damaged(line);
      current_mine = key == key_;
      if (current_mine) {
        current = &mine_;
        ++my_blocks;
      } else {
        auto [it, fresh] = others_.try_emplace(key);
        if (fresh) other_keys_.push_back(key);
        current = &it->second;
      }
    } else if (l.starts_with("scope ")) {
      std::string_view scope = l.substr(6);
      if (current == nullptr || !is_token(scope, false)) return damaged(line);
      if (current->scope != scope) {
        current->ids.clear();
        current->scope = scope;
      }
    } else if (l.starts_with("id ")) {
      std::string_view id = l.substr(3);
      if (current == nullptr || !is_token(id, false)) return damaged(line);
      current->ids.emplace(id);
    } else {
      return damaged(line);
    }
  }
  tail_is_mine_ = current_mine && !dirty_;
  if (my_blocks > BLOCKS_MAX) dirty_ = true;
  return true;
}

void DeliveryRecord::set_scope(std::string_view scope) {
  if (mine_.scope == scope) return;
  if (!mine_.ids.empty()) dirty_ = true;
  mine_.ids.clear();
  mine_.scope = scope;
  tail_is_mine_ = false;  // the file's block of this account has the old scope
}

bool DeliveryRecord::contains(std::string_view id) const {
  return mine_.ids.find(std::string(id)) != mine_.ids.end();
}

void DeliveryRecord::retain(const std::unordered_set<std::string>& listed) {
  for (auto it = mine_.ids.begin(); it != mine_.ids.end();) {
    if (listed.count(*it) == 0) {
      it = mine_.ids.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

void DeliveryRecord::forget(const std::vector<std::string>& gone) {
  for (const std::string& id : gone)
    if (mine_.ids.erase(id) != 0) dirty_ = true;
}

bool DeliveryRecord::sync() {
  // A missing file is created now, so that a record that cannot be written
  // shows before the first message is handed on, not after it.
  if (!dirty_ && fd_ >= 0) return true;
  return rewrite();
}

bool DeliveryRecord::add(const std::string& id) {
  if (mine_.ids.count(id) != 0) return true;
  if (fd_ < 0 || dirty_) {
    mine_.ids.insert(id);
    if (rewrite()) return true;
    mine_.ids.erase(id);
    return false;
  }
  std::string text;
  if (!tail_is_mine_) text = block_text(key_, Account{mine_.scope, {}});
  text += "id " + id + "\n";
  if (!write_all(fd_, text) || fdatasync(fd_) != 0) return write_failed("");
  mine_.ids.insert(id);
  tail_is_mine_ = true;
  return true;
}

std::string DeliveryRecord::block_text(const std::string& key, const Account& account) const {
  std::string out = "account " + key + "\n";
  if (!account.scope.empty()) out += "scope " + account.scope + "\n";
  for (const std::string& id : account.ids) out += "id " + id + "\n";
  return out;
}

bool DeliveryRecord::rewrite() {
  std::string text(HEADER);
  for (const std::string& key : other_keys_) {
    const Account& a = others_[key];
    if (!a.ids.empty()) text += block_text(key, a);
  }
  if (!mine_.ids.empty()) text += block_text(key_, mine_);

  // The new file is complete on the disk before it takes the record's
  // name: a crash leaves the old record or the new one, never a part.
  std::string tmp = path_ + ".new";
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return write_failed(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC,
                0600);
  if (fd < 0) return write_failed(tmp.c_str());
  if (!write_all(fd, text) || fsync(fd) != 0 || rename(tmp.c_str(), path_.c_str()) != 0) {
    int saved = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = saved;
    return write_failed("");
  }
  if (!sync_directory(path_)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return write_failed("");
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  dirty_ = false;
  tail_is_mine_ = !mine_.ids.empty();
  return true;
}

bool DeliveryRecord::write_failed(const char* what) {
  const char* name = what[0] != '\0' ? what : path_.c_str();
  std::fprintf(stderr, "pullbox: cannot write delivery record %s: %s\n", name,
               std::strerror(errno));
  return false;
}
