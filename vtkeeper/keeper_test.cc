// The helper's start-up checks, modes and byte protocol, on a console played
// by FakeConsole (the running kernel refuses the screen requests, so the
// text and ioctl modes can only be shown working here).
#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_console.h"
#include "keeper.h"

namespace {

// Plays whole sessions of keeper_run against a scripted console and compares what comes out. A
// test sets the user ids, device nodes, screen contents, the screen requests that are answered and
// the complete input, then calls run once and checks reply bytes, messages, opens, requests and
// final rights. Since run returns after the helper has ended, anything that must change midway is
// done in a callback, on_input or on_screen_read. Expected output begins with the start-up mode
// byte, and each command served adds its own answer after it.
const uid_t USER = 1000;

// The status is 0 for a refused start as well as for a normal end, so tests tell the two apart by
// the bytes in out and the message in err.
int run(FakeConsole& f, const std::string& tty = "/dev/tty3") {
  const char* argv[] = {"vtkeeper", tty.c_str(), nullptr};
  return keeper_run(f, 2, argv);
}

// A set-user-ID start by USER on its own console 3, memory device optional.
void own_console(FakeConsole& f, bool with_vcsa) {
  f.ruid = USER;
  f.euid = 0;
  f.add_tty("/dev/tty3", 3, USER);
  // This choice fixes the starting mode: MODE_VCSA with the device, MODE_IOCTL without it.
  // MODE_TEXT is reached from MODE_IOCTL by a save, never at start-up.
  if (with_vcsa) f.add_vcsa("/dev/vcsa3", 3);
}

// The count of a lines reply travels as a signed 16-bit number in the machine's own byte order. On
// a little-endian machine 30 becomes the bytes 1E 00 and -20 becomes EC FF.
std::string count_bytes(int16_t n) {
  std::string s(2, '\0');
  std::memcpy(s.data(), &n, 2);
  return s;
}

// Built by length, so that mode 0 gives a string of one zero byte; a literal would end at that
// byte and compare as empty.
std::string byte(int b) { return std::string(1, static_cast<char>(b)); }

TEST(Startup, RefusalsGiveTheirMessageAndModeZero) {
  // Rows under /tmp/x carry a name that passes the name check, so that the refusal has to come
  // from the node itself: its type, major, minor or owner. The rows with bad names run with all
  // ids 0, which shows that the superuser gets no exception from the name check.
  struct Case {
    const char* name;
    const char* tty;    // argument
    const char* path;   // file that exists, "" for none
    unsigned major, minor;
    mode_t type;
    uid_t owner, ruid, euid;
    const char* message;
  } cases[] = {
      {"not set-user-ID", "/dev/tty3", "/dev/tty3", 4, 3, S_IFCHR, USER, USER, USER,
       "No privileges"},
      {"two digits", "/dev/tty12", "/dev/tty12", 4, 12, S_IFCHR, 0, 0, 0,
       "Doesn't look like console"},
      {"serial line", "/dev/ttyS1", "/dev/ttyS1", 4, 65, S_IFCHR, 0, 0, 0,
       "Doesn't look like console"},
      {"too short", "tty1", "tty1", 4, 1, S_IFCHR, 0, 0, 0, "Doesn't look like console"},
      {"regular file", "/tmp/x/tty3", "/tmp/x/tty3", 0, 0, S_IFREG, USER, USER, 0,
       "Not a character device"},
      {"other device", "/tmp/x/tty3", "/tmp/x/tty3", 1, 3, S_IFCHR, USER, USER, 0,
       "Not a console"},
      {"minor too big", "/tmp/x/tty3", "/tmp/x/tty3", 4, 13, S_IFCHR, USER, USER, 0,
       "Minor device number too big"},
      {"digit not the console", "/tmp/x/tty3", "/tmp/x/tty3", 4, 5, S_IFCHR, USER, USER, 0,
       "Not a console"},
      {"someone else's console", "/dev/tty3", "/dev/tty3", 4, 3, S_IFCHR, 0, USER, 0,
       "Not a owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsole f;
    f.ruid = c.ruid;
    // The saved id follows the effective one, as it does when a program is started, so a rise back
    // to the superuser would be possible until the helper drops it.
    f.euid = f.suid = c.euid;
    f.add_tty(c.path, c.minor, c.owner, c.major, c.type);
    f.add_vcsa("/dev/vcsa3", 3);
    // A command is left waiting so that the input_pos check below can show it was not taken.
    f.input = "3";
    EXPECT_EQ(run(f, c.tty), 0);
    EXPECT_EQ(f.out, byte(0));
    EXPECT_EQ(f.err, c.message);
    EXPECT_EQ(f.input_pos, 0u) << "no command is read after mode 0";
    EXPECT_EQ(f.open_count(), 0u) << "every descriptor closed";
    EXPECT_EQ(f.euid, f.ruid) << "privileges given up";
    // A name refused by its spelling need not be looked up at all, hence at most one open and not
    // exactly one.
    EXPECT_LE(f.opens.size(), 1u) << "more than the lookup of the refused name";
    // O_PATH gives a descriptor for checking the node without opening the device behind it, so a
    // refused terminal or file sees no side effect of an open.
    for (const auto& o : f.opens) {
      EXPECT_TRUE(o.flags & O_PATH) << o.path << " opened for real";
      EXPECT_EQ(o.euid, c.ruid) << o.path << " looked up with the superuser's rights";
    }
    EXPECT_TRUE(f.ioctls.empty());
  }
}

// The name is looked up and checked with the caller's rights; only the node
// that passed is opened for real, and the memory device after it, with the
// superuser's.
TEST(Startup, TerminalIsCheckedAsTheCallerBeforeAnythingIsOpened) {
  FakeConsole f;
  own_console(f, true);
  run(f);
  ASSERT_EQ(f.opens.size(), 3u);
  EXPECT_EQ(f.opens[0].path, "/dev/tty3");
  EXPECT_TRUE(f.opens[0].flags & O_PATH);
  EXPECT_EQ(f.opens[0].euid, USER);
  EXPECT_EQ(f.opens[1].path, "reopen");
  // The access mode is a small number inside the flags and not a bit of its own, so it has to be
  // masked out before comparing.
  EXPECT_EQ(f.opens[1].flags & O_ACCMODE, O_RDWR);
  // Without O_NOCTTY a session leader that has no terminal could gain this one as its controlling
  // terminal.
  EXPECT_TRUE(f.opens[1].flags & O_NOCTTY);
  EXPECT_EQ(f.opens[1].euid, 0u);
  EXPECT_EQ(f.opens[2].path, "/dev/vcsa3");
  EXPECT_EQ(f.opens[2].euid, 0u);
}

// Commands are served with the real user's rights; only the screen
// requests, which the kernel grants to the superuser alone, are made with
// the superuser's, and without them the rights are given up for good.
TEST(Startup, OnlyTheScreenRequestsRunWithPrivileges) {
  for (bool with_vcsa : {true, false}) {
    SCOPED_TRACE(with_vcsa ? "memory device" : "ioctl");
    FakeConsole f;
    own_console(f, with_vcsa);
    f.answered = {8, 9};
    f.input = "343";
    EXPECT_EQ(run(f), 0);
    // Four bytes: one at start-up and one for each of the three commands.
    EXPECT_EQ(f.out, std::string(4, with_vcsa ? MODE_VCSA : MODE_IOCTL));
    EXPECT_EQ(f.euid_at_first_command, USER);
    EXPECT_FALSE(f.read_as_superuser);
    EXPECT_EQ(f.ruid, USER);
    EXPECT_EQ(f.euid, USER);
    EXPECT_EQ(f.suid, USER) << "rights given up for good at the end";
    // In ioctl mode each save or restore costs one request, so "343" makes three; with the memory
    // device the screen is reached by file reads and writes alone.
    EXPECT_EQ(f.ioctls.size(), with_vcsa ? 0u : 3u);
    for (const auto& call : f.ioctls) EXPECT_EQ(call.euid, 0u);
    // The memory device alone stays open in mode 3, the terminal in mode 2,
    // each beside the path-only descriptor of the console node.
    EXPECT_EQ(f.opens_at_first_command, 2u);
    EXPECT_EQ(f.open_count(), 0u);
  }
}

// If the rights cannot be given up, the start counts as refused even though the console passed its
// checks: mode 0, no screen request, and the waiting save is not answered.
TEST(Startup, FailingSetuidRefusesToServe) {
  for (bool with_vcsa : {true, false}) {
    SCOPED_TRACE(with_vcsa ? "memory device" : "ioctl");
    FakeConsole f;
    own_console(f, with_vcsa);
    f.setuid_fails = true;
    f.input = "3";
    EXPECT_EQ(run(f), 0);
    EXPECT_EQ(f.out, byte(0));
    EXPECT_EQ(f.err, "Cannot give up privileges");
    EXPECT_EQ(f.open_count(), 0u);
    EXPECT_TRUE(f.ioctls.empty());
  }
}

TEST(Startup, RightsThatCannotBeSetAsideAgainEndTheHelper) {
  FakeConsole f;
  own_console(f, false);
  f.answered = {8, 9};
  // Set when input is first asked for, so the lowering at start-up still works and MODE_IOCTL is
  // sent. The save then raises the rights for its request and fails to lower them, which must end
  // the helper with 0 before the restore is read.
  f.on_input = [&f](std::size_t) { f.lowering_fails = true; };
  f.input = "34";
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(f.out, byte(MODE_IOCTL) + byte(MODE_NONE));
  EXPECT_EQ(f.input_pos, 1u);
}

TEST(Startup, NoGeometryMeansModeZero) {
  struct Case {
    const char* name;
    bool tty_present, winsize_fails;
    unsigned rows, cols;
    bool with_vcsa;
  } cases[] = {
      {"query fails", true, true, 25, 80, true},
      {"query fails, no memory device", true, true, 25, 80, false},
      {"zero rows", true, false, 0, 80, true},
      {"zero columns", true, false, 25, 0, false},
      {"terminal name does not exist", false, false, 25, 80, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsole f;
    own_console(f, c.with_vcsa);
    // own_console has just added the node, so it is taken away again. A missing terminal ends in
    // the same message as a failed size query, not in one of the refusal messages.
    if (!c.tty_present) f.files.erase("/dev/tty3");
    f.winsize_fails = c.winsize_fails;
    f.rows = c.rows;
    f.cols = c.cols;
    f.input = "3";
    EXPECT_EQ(run(f), 0);
    // The memory device does not help here: without a row and column count no mode can work, so
    // the answer is 0 with or without it.
    EXPECT_EQ(f.out, byte(0));
    EXPECT_EQ(f.err, "TIOCGWINSZ failed\n");
    EXPECT_EQ(f.open_count(), 0u);
    EXPECT_EQ(f.euid, USER);
    EXPECT_EQ(f.suid, USER) << "rights kept in mode 0";
  }
}

TEST(IoctlMode, SaveAndRestoreThroughTheScreenRequests) {
  FakeConsole f;
  own_console(f, false);
  f.answered = {8, 9};
  f.set_screen({"first line", "", "third"});
  // The first four bytes are the header of the memory device, with size and cursor; the cells
  // follow as pairs of character and attribute. Only the cells are compared, because the leading
  // bytes of a write request have their own layout.
  std::vector<unsigned char> saved_cells(f.vcsa.begin() + 4, f.vcsa.end());
  f.input = "34";
  run(f);
  EXPECT_EQ(f.out, std::string(3, MODE_IOCTL));
  ASSERT_EQ(f.ioctls.size(), 2u);
  EXPECT_EQ(f.ioctls[0].subcode, 8);
  EXPECT_EQ(f.ioctls[0].console, 3);
  EXPECT_EQ(f.ioctls[1].subcode, 9);
  EXPECT_EQ(f.ioctls[1].console, 3);
  ASSERT_EQ(f.written_screen.size(), 4 + saved_cells.size());
  EXPECT_TRUE(std::equal(saved_cells.begin(), saved_cells.end(), f.written_screen.begin() + 4));
  EXPECT_TRUE(f.tty_out.empty());
}

TEST(IoctlMode, FailedRestoreIsNotReported) {
  FakeConsole f;
  own_console(f, false);
  // Reading is answered and writing is not. The mode stays MODE_IOCTL after the first failed
  // restore and the second one is tried again, which makes three requests in all.
  f.answered = {8};
  f.input = "344";
  run(f);
  EXPECT_EQ(f.out, std::string(4, MODE_IOCTL));
  EXPECT_EQ(f.ioctls.size(), 3u);
}

TEST(TextMode, FallsBackFromIoctlAndRestoresWithTheCursorAfterTheText) {
  // The cursor goes to the row after the last one in use, counted from 1: no rows used gives row
  // 1, three give row 4, and a character in the last of 25 rows gives row 26.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool last_cell;
    const char* cursor;
  } cases[] = {
      {"blank screen", {}, false, "\x1b[1;1H"},
      {"three rows", {"one", "", "three"}, false, "\x1b[4;1H"},
      {"text in the last cell", {}, true, "\x1b[26;1H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsole f;
    own_console(f, false);
    f.answered = {0};
    f.set_screen(c.lines);
    if (c.last_cell) f.chars.back() = '!';
    f.input = "34";
    run(f);
    // The first byte is still MODE_IOCTL because the start does not try the request; the save
    // finds out that it is refused and changes the mode to text.
    EXPECT_EQ(f.out, byte(MODE_IOCTL) + byte(MODE_TEXT) + byte(MODE_TEXT));
    ASSERT_EQ(f.ioctls.size(), 2u);
    EXPECT_EQ(f.ioctls[1].subcode, 0);
    EXPECT_EQ(f.ioctls[1].console, 3);
    std::string screen(f.chars.begin(), f.chars.end());
    // The terminal is homed and cleared, then gets the whole dump, blank cells included, so each
    // character lands in its old place without any cursor moves in between.
    EXPECT_EQ(f.tty_out, "\x1b[H\x1b[2J" + screen + c.cursor);
  }
}

TEST(TextMode, CurrentConsoleDumpOnlyWhileOursIsInFront) {
  for (int front : {3, 1}) {
    SCOPED_TRACE(front);
    FakeConsole f;
    own_console(f, false);
    f.answered = {0};
    f.dump_foreground_only = true;
    f.foreground = front;
    f.input = "3";
    run(f);
    if (front == 3) {
      EXPECT_EQ(f.out, byte(MODE_IOCTL) + byte(MODE_TEXT));
      // The requests are, in order, the read with attributes, the dump of console 3 by number, and
      // the dump of console 0, which stands for whichever console is in front. The last may be
      // made only while console 3 is that one.
      ASSERT_EQ(f.ioctls.size(), 3u);
      EXPECT_EQ(f.ioctls[2].subcode, 0);
      EXPECT_EQ(f.ioctls[2].console, 0);
    } else {
      EXPECT_EQ(f.out, byte(MODE_IOCTL) + byte(MODE_NONE));
      EXPECT_EQ(f.ioctls.size(), 2u) << "another console's screen was dumped";
    }
  }
}

TEST(TextMode, KernelRefusingEveryRequestEndsAfterTheFirstSave) {
  FakeConsole f;
  own_console(f, false);
  // Console 3 is in front so that the last fallback is tried too; otherwise the save would give up
  // after two requests.
  f.foreground = 3;
  f.input = "345";
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(f.out, byte(MODE_IOCTL) + byte(MODE_NONE));
  // The save answered with 0, which ends the helper, so the restore and lines commands stay
  // unread.
  EXPECT_EQ(f.input_pos, 1u);
  ASSERT_EQ(f.ioctls.size(), 3u);
  EXPECT_EQ(f.ioctls[0].subcode, 8);
  EXPECT_EQ(f.ioctls[1].subcode, 0);
  EXPECT_EQ(f.ioctls[2].console, 0);
}

TEST(Restore, NothingIsPutBackWithoutACompleteSave) {
  {
    SCOPED_TRACE("memory device, no save");
    FakeConsole f;
    own_console(f, true);
    f.set_screen({"keep me"});
    auto before = f.vcsa;
    f.input = "4";
    run(f);
    EXPECT_EQ(f.vcsa, before);
  }
  {
    SCOPED_TRACE("memory device, failed read");
    FakeConsole f;
    own_console(f, true);
    f.set_screen({"keep me"});
    auto before = f.vcsa;
    // A failed read leaves the mode at MODE_VCSA but must not count as a save; the restore after
    // it is answered and writes nothing.
    f.vcsa_read_fails = true;
    f.input = "34";
    run(f);
    EXPECT_EQ(f.out, std::string(3, MODE_VCSA));
    EXPECT_EQ(f.vcsa, before);
  }
  {
    SCOPED_TRACE("text mode, no save");
    FakeConsole f;
    own_console(f, false);
    f.answered = {0};
    f.input = "4";
    run(f);
    EXPECT_TRUE(f.tty_out.empty());
  }
}

TEST(VcsaMode, RestorePutsBackTheVeryBytesRead) {
  FakeConsole f;
  own_console(f, true);
  f.set_screen({"hello", "world"});
  f.vcsa[2] = 5;  // cursor column
  f.vcsa[3] = 1;  // cursor row
  const auto before = f.vcsa;
  f.on_input = [&f](std::size_t pos) {
    // Position 1 lies between the save and the restore. Overwriting the header as well as the
    // cells means that the restore has to bring back the cursor too for the comparison to hold.
    if (pos == 1) std::fill(f.vcsa.begin(), f.vcsa.end(), 0x41);  // the screen changes
  };
  f.input = "34";
  run(f);
  EXPECT_EQ(f.out, std::string(3, MODE_VCSA));
  EXPECT_EQ(f.vcsa, before);
  EXPECT_TRUE(f.ioctls.empty());
  EXPECT_TRUE(f.tty_out.empty());
}

// The console passes to another user (its node chowned) after the first
// save: the next save, restore or lines request is refused with 0, and
// nothing more reaches the screen or the parent.
TEST(Handover, RequestsAfterTheConsoleChangedHandsAreRefused) {
  // Text mode has different bytes for start and after_save because it is entered by the first
  // save.
  struct Mode {
    const char* name;
    bool with_vcsa;
    std::set<unsigned char> answered;
    unsigned char start, after_save;
  } modes[] = {
      {"memory device", true, {}, MODE_VCSA, MODE_VCSA},
      {"ioctl", false, {8, 9}, MODE_IOCTL, MODE_IOCTL},
      {"text", false, {0}, MODE_IOCTL, MODE_TEXT},
  };
  for (const Mode& m : modes) {
    for (char cmd : {CMD_SAVE, CMD_RESTORE, CMD_LINES}) {
      SCOPED_TRACE(std::string(m.name) + " " + cmd);
      FakeConsole f;
      own_console(f, m.with_vcsa);
      f.answered = m.answered;
      f.set_screen({"the caller's screen"});
      std::size_t ioctls_before = 0;
      std::vector<unsigned char> new_screen;
      f.on_input = [&](std::size_t pos) {
        if (pos != 1) return;
        f.files["/dev/tty3"].st.st_uid = 0;
        f.set_screen({"root's screen"});
        new_screen = f.vcsa;
        // Counted after the save, whose number of requests differs by mode, so the later check
        // sees only those made for the refused command.
        ioctls_before = f.ioctls.size();
      };
      // The two bytes after the command are the row range of a lines request. For a save or
      // restore they are just further input, and in each case they must stay unread. The explicit
      // length keeps the zero byte.
      f.input = std::string("3") + cmd + std::string("\0\3", 2) + "3";
      EXPECT_EQ(run(f), 0);
      EXPECT_EQ(f.out, byte(m.start) + byte(m.after_save) + byte(MODE_NONE));
      EXPECT_EQ(f.err, "Not a owner");
      EXPECT_EQ(f.input_pos, 2u) << "rows of a lines request were read";
      EXPECT_EQ(f.ioctls.size(), ioctls_before);
      EXPECT_EQ(f.vcsa, new_screen);
      EXPECT_TRUE(f.tty_out.empty());
      EXPECT_EQ(f.open_count(), 0u);
      EXPECT_EQ(f.euid, USER);
      EXPECT_EQ(f.suid, USER);
    }
  }
}

// The console changes hands while its screen is being read (the caller can
// stop the helper between the owner check and the read): that save is
// thrown away and the helper ends, even when the console has come back to
// the caller by the time the read is over, and nothing of the other user's
// screen is handed over or put back.
TEST(Handover, SaveDuringWhichTheConsoleChangedHandsIsThrownAway) {
  struct Mode {
    const char* name;
    bool with_vcsa;
    std::set<unsigned char> answered;
    unsigned char start;
  } modes[] = {
      {"memory device", true, {}, MODE_VCSA},
      {"ioctl", false, {8, 9}, MODE_IOCTL},
      {"text", false, {0}, MODE_IOCTL},
  };
  for (const Mode& m : modes) {
    for (bool back_already : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (back_already ? ", back already" : ", still root's"));
      FakeConsole f;
      own_console(f, m.with_vcsa);
      f.answered = m.answered;
      f.set_screen({"the caller's screen"});
      struct stat& node = f.files["/dev/tty3"].st;
      // The change time matters when the console has come back already: the owner is USER before
      // and after the read, and only the move from 100 to 300 tells that it changed in between.
      node.st_ctim.tv_sec = 100;
      bool handed = false;
      f.on_screen_read = [&] {
        // The handover happens once, at the first screen read, so further reads in the same save
        // cannot repeat it.
        if (handed) return;
        handed = true;
        node.st_uid = 0;
        node.st_ctim.tv_sec = 200;
        f.set_screen({"root# secret"});
        if (back_already) {
          node.st_uid = USER;
          node.st_ctim.tv_sec = 300;
        }
      };
      // By the next requests the console is the caller's again.
      f.on_input = [&](std::size_t pos) {
        // Should the helper wrongly go on to another command, it would find a console that is the
        // caller's again. The refusal therefore has to come from the save itself, not from a later
        // owner check.
        if (pos != 1) return;
        node.st_uid = USER;
        node.st_ctim.tv_sec = 400;
        f.set_screen({"the caller's new screen"});
      };
      f.input = std::string("35\0\3", 4) + "4";
      EXPECT_EQ(run(f), 0);
      EXPECT_EQ(f.out, byte(m.start) + byte(MODE_NONE));
      EXPECT_EQ(f.err, "Not a owner");
      EXPECT_EQ(f.input_pos, 1u);
      EXPECT_TRUE(f.written_screen.empty());
      EXPECT_TRUE(f.tty_out.empty());
      EXPECT_EQ(f.open_count(), 0u);
      EXPECT_EQ(f.euid, USER);
      EXPECT_EQ(f.suid, USER);
    }
  }
}

// The lines exchange in the two cell layouts: 6 rows of 10 columns with
// text on rows 0 and 2, so that 3 rows are in use.
TEST(Lines, RowsAreClampedToTheUsedOnes) {
  const std::string row0 = "alpha     ", row1 = "          ", row2 = "  gamma   ";
  // Both bounds are first limited to the 3 rows in use, then the count is (end - first) * 10. For
  // 2-200 that is (3 - 2) * 10 = 10, for 5-9 it is (3 - 3) * 10 = 0, and for 3-1 it is (1 - 3) *
  // 10 = -20.
  struct Case {
    unsigned char first, end;
    int16_t count;
    std::string text;
  } cases[] = {
      {0, 1, 10, row0},
      {0, 3, 30, row0 + row1 + row2},
      {1, 3, 20, row1 + row2},
      {2, 200, 10, row2},  // past the last non-blank row
      {5, 9, 0, ""},
      {0, 0, 0, ""},
      {3, 1, -20, ""},  // end below first: negative, nothing follows
  };
  for (bool text_mode : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(text_mode ? "text " : "vcsa ") + std::to_string(c.first) + "-" +
                   std::to_string(c.end));
      FakeConsole f;
      own_console(f, !text_mode);
      f.rows = 6;
      f.cols = 10;
      // With the memory device this has no effect; without it the dump is the one request
      // answered, so the save ends in text mode.
      f.answered = {0};
      f.set_screen({"alpha", "", "  gamma"});
      f.input = std::string("35") + char(c.first) + char(c.end);
      run(f);
      const unsigned char mode = text_mode ? MODE_TEXT : MODE_VCSA;
      const std::string start = text_mode ? byte(MODE_IOCTL) : byte(MODE_VCSA);
      // A lines reply is the command byte sent back, the count, that many characters without
      // attributes, then the usual mode byte.
      EXPECT_EQ(f.out, start + byte(mode) + "5" + count_bytes(c.count) + c.text + byte(mode));
    }
  }
}

TEST(Lines, BlankScreenGivesNothingWhateverIsAsked) {
  for (bool saved : {true, false}) {
    for (auto range : {std::pair{0, 25}, std::pair{3, 7}, std::pair{255, 255}}) {
      SCOPED_TRACE(saved ? "blank screen saved" : "nothing saved yet");
      FakeConsole f;
      own_console(f, true);
      // The live screen has text here but no save was made. The answer must still be empty, since
      // lines come from the saved copy and not from the screen.
      if (!saved) f.set_screen({"not saved"});
      const std::string range_bytes = std::string() + char(range.first) + char(range.second);
      f.input = (saved ? "35" : "5") + range_bytes;
      run(f);
      EXPECT_EQ(f.out, std::string(saved ? 2 : 1, 3) + "5" + count_bytes(0) + byte(3));
    }
  }
}

TEST(Lines, CountTooLargeForSixteenBitsIsClamped) {
  // A full screen of 200 by 200 has 40000 characters, above the 32767 that the count can hold.
  // Reversed bounds give -40000, which is limited to -32768.
  struct Case {
    unsigned char first, end;
    int16_t count;
  } cases[] = {{0, 200, INT16_MAX}, {200, 0, INT16_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    FakeConsole f;
    own_console(f, true);
    f.rows = 200;
    f.cols = 200;
    f.set_screen({});
    // Characters sit at every second byte after the four header bytes; the attributes between them
    // are left alone.
    for (std::size_t i = 0; i < f.chars.size(); ++i) f.vcsa[4 + 2 * i] = 'a' + i % 26;
    f.input = std::string("35") + char(c.first) + char(c.end);
    run(f);
    std::string text;
    // The text is cut to the limited count, so that the parent reads exactly as many bytes as
    // announced. With a negative count the loop does not run and no text is expected.
    for (int i = 0; i < c.count; ++i) text += char('a' + i % 26);
    ASSERT_EQ(f.out.size(), 3 + 2 + text.size() + 1);
    EXPECT_EQ(f.out, byte(3) + byte(3) + "5" + count_bytes(c.count) + text + byte(3));
  }
}

TEST(Protocol, QuitOtherBytesAndEndOfInput) {
  // Quit stops before the next byte and adds nothing to the output. When input ends inside a lines
  // request, the 5 has already been sent back, so the output stops there with neither count nor
  // mode byte.
  struct Case {
    const char* name;
    std::string input, out;
    std::size_t consumed;
  } cases[] = {
      {"quit gives no answer", "23", byte(3), 1},
      {"other bytes are answered with the mode", std::string("x\0" "9", 3) + "2",
       std::string(4, 3), 4},
      {"end of input", "", byte(3), 0},
      {"end of input inside lines", std::string("5\0", 2), byte(3) + "5", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsole f;
    own_console(f, true);
    f.input = c.input;
    EXPECT_EQ(run(f), 0);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.input_pos, c.consumed);
    EXPECT_EQ(f.open_count(), 0u);
  }
}

TEST(Protocol, WrongArgumentCount) {
  for (int argc : {1, 3}) {
    FakeConsole f;
    const char* argv[] = {"vtkeeper", "/dev/tty3", "/dev/tty4", nullptr};
    EXPECT_EQ(keeper_run(f, argc, argv), 3);
    // The mode byte is sent even for a usage error, so a parent waiting for its first answer gets
    // one; nothing has been opened by then.
    EXPECT_EQ(f.out, byte(0));
    EXPECT_EQ(f.err, "Usage: vtkeeper <ttyname>\n");
    EXPECT_TRUE(f.opens.empty());
  }
}

}  // namespace
