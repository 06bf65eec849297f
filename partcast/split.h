// The main line of partcast: settings from the environment and command
// line, the cutting of the message into parts, and the part writer that
// hands each part to the submission command or to a numbered file.
#ifndef PARTCAST_SPLIT_H
#define PARTCAST_SPLIT_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "fixed_text.h"
#include "headers.h"

inline constexpr long DEFAULT_SPLITSIZE = 250000;
inline constexpr long MIN_SPLITSIZE = 20000;
inline constexpr long HEADER_ROOM = 1000;  // chunk limit = split size - this
inline constexpr long CHUNK_SLACK = 100;   // chunk buffer = split size + this
inline constexpr std::size_t PARTIAL_ID_MAX = 99;
inline constexpr std::size_t SITE_NAME_MAX = 64;
inline constexpr std::size_t PART_FILE_NAME_MAX = 1000;
inline constexpr const char SENDMAIL_COMMAND[] = "/usr/lib/sendmail -t -oi";
inline constexpr const char SENDMAIL_VERBOSE_COMMAND[] = "/usr/lib/sendmail -t -v -oi";
inline constexpr const char USAGE[] =
    "Usage:  partcast [-d] [-v] [-s splitsize] [-i id-suffix] [-p prefix] [file-name]\n";

struct Settings {
  bool deliver = false;
  bool verbose = false;
  long splitsize = DEFAULT_SPLITSIZE;
  const char* id_suffix = nullptr;  // absent: no Message-Id headers
  const char* prefix = nullptr;     // points into prefix_storage or argv
  const char* input_path = nullptr; // absent: standard input
};

// Decimal integer as atoi reads it (leading blanks, sign, digits, anything
// after ignored, no digits giving 0), clamped to the range of int.
long parse_decimal(const char* s);

// Reads SPLITSIZE and ORRERY_TMPDIR (either may be null) and the command
// line into s.  prefix_storage holds a prefix built from ORRERY_TMPDIR and
// must outlive s.  false: the run must end; the usage text or the reason
// has been written to err.
bool parse_settings(int argc, char** argv, const char* env_splitsize, const char* env_tmpdir,
                    Settings& s, ByteBuffer& prefix_storage, std::FILE* err);

// The node name of this machine, or "UNKNOWN.SITE.NAME"; looked up once.
const char* site_name();

// "Date: ..." line for the given time, in UTC, ending in "\n".
std::size_t format_date_line(std::time_t when, char* out, std::size_t size);

// Everything a part carries besides its slice of the message.
struct PartContext {
  bool deliver = false;
  const char* command = SENDMAIL_COMMAND;
  const char* prefix = "/tmp/split.";
  long total = -1;
  const HeaderScan* headers = nullptr;
  std::string_view partial_id;
  const char* id_suffix = nullptr;
};

// Writes one part to its sink and closes it.  false: the failure has been
// reported on err and the run must end.
bool write_part(const PartContext& ctx, long number, std::string_view text, std::FILE* err);

// The whole program; returns the exit status (0, or 255 on any failure).
int partcast_main(int argc, char** argv);

#endif
