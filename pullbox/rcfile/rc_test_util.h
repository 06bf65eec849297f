// Helpers for the run-control unit tests: real files in a private
// directory, the diagnostic stream captured, the hostlist taken out.
#ifndef PULLBOX_RCFILE_RC_TEST_UTIL_H
#define PULLBOX_RCFILE_RC_TEST_UTIL_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "rcfile/actions.h"
#include "rcfile/loader.h"

namespace rctest {

// Captures what the loader writes (error lines, trace) while alive.
class Diag {
 public:
  Diag() {
    stream_ = open_memstream(&buf_, &len_);
    rcfile_diag = stream_;
  }
  ~Diag() {
    rcfile_diag = nullptr;
    std::fclose(stream_);
    std::free(buf_);
  }
  std::string text() {
    std::fflush(stream_);
    return std::string(buf_, len_);
  }

 private:
  std::FILE* stream_;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
};

// Takes the records out of the hostlist (copies) and frees them.
inline std::vector<HostRecord> take_hostlist() {
  std::vector<HostRecord> out;
  for (HostRecord* r = hostlist.head; r != nullptr;) {
    HostRecord* next = r->next;
    out.push_back(*r);
    out.back().next = nullptr;
    std::free(r);
    r = next;
  }
  hostlist.head = hostlist.tail = nullptr;
  return out;
}

// A private directory that goes away with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rcfile-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    path_ = d ? d : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cleanup of %s failed\n", path_.c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes name with the bytes given and the mode; returns the path.
  std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0600) const {
    std::string p = file(name);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }

 private:
  std::string path_;
};

// The outcome of loading one file.
struct Load {
  int status;
  std::string diag;
  std::vector<HostRecord> hosts;
};

inline Load load_file(const std::string& path) {
  Diag diag;
  Load r;
  r.status = load_rcfile(path.c_str());
  r.diag = diag.text();
  r.hosts = take_hostlist();
  return r;
}

// Writes text to a fresh 0600 file "rc" in dir and loads it.
inline Load load_text(const TempDir& dir, const std::string& text) {
  return load_file(dir.write("rc", text));
}

}  // namespace rctest

#endif
