// Run-control parser.  The grammar below is the whole language; the LALR(1)
// tables are built from it once, on the first parse, by the textbook
// construction (canonical LR(1) item sets merged by their cores), so the
// grammar is written down in one place only.
//
// As in the classic parser generators, a state whose reductions are not all
// for the same rule keeps its most frequent one as the default: it applies
// to every look-ahead without an action of its own, and a state that only
// reduces does so without reading a token.  Completed constructs are thus
// reduced (and their records registered) before a syntax error at the next
// token is detected, and nothing is read beyond what a reduction needs.
#include "rcfile/parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "rcfile/actions.h"
#include "rcfile/loader.h"
#include "rcfile/scanner.h"

namespace {

// Grammar symbols: the terminals first, in token-code order, then the
// nonterminals.
enum Sym : int {
  S_END = 0,
  // S_END + (code - 257) for the tokens KW_SERVER .. KW_SKIP
  N_ACCEPT = 1 + (TOKEN_LAST - TOKEN_FIRST + 1),
  N_RCFILE,
  N_STATEMENT_LIST,
  N_STATEMENT,
  N_DEFINE_SERVER,
  N_SERVERSPECS,
  N_SERV_OPTION,
  N_USERSPECS,
  N_EXPLICITS,
  N_USERDEF,
  N_USER0OPTS,
  N_USER1OPTS,
  N_USER_OPTION,
  NSYM
};
constexpr int NTERM = N_ACCEPT;

constexpr int T(int code) { return code == TOK_EOF ? S_END : code - (TOKEN_FIRST - 1); }

const char* const nonterminal_names[] = {
    "$accept",     "rcfile",     "statement_list", "statement", "define_server",
    "serverspecs", "serv_option", "userspecs",     "explicits", "userdef",
    "user0opts",   "user1opts",  "user_option",
};

const char* symbol_name(int sym) {
  if (sym == S_END) return "$end";
  if (sym < NTERM) return token_name(sym + TOKEN_FIRST - 1);
  return nonterminal_names[sym - N_ACCEPT];
}

enum class Act {
  none,
  begin,           // begin_entry with the string
  begin_defaults,  // begin_entry with "defaults"
  protocol,
  port,
  register_entry,
  end_with_users,
  register_user,
  remotename,
  leading,
  text,            // a user option with a text value: field below
  flag,            // a flag keyword
  server_option,   // a server option other than proto and port: token below
};

struct Rule {
  int lhs;
  int len;
  std::array<int, 3> rhs;
  Act act;
  RcField field;
  int line;  // for the trace: where the rule stands in this file
};

#define RULE(lhs, len, a, b, c, act) {lhs, len, {a, b, c}, act, RcField::localname, __LINE__}
#define TEXT(kw, field) {N_USER_OPTION, 2, {T(kw), T(PARAM_STRING), 0}, Act::text, field, __LINE__}
#define FLAG(kw) RULE(N_USER_OPTION, 1, T(kw), 0, 0, Act::flag)
#define SERV(len, kw, arg) RULE(N_SERV_OPTION, len, T(kw), arg, 0, Act::server_option)

// Rule 0 is the augmented start; the numbers of the others are the ones
// the trace prints.
const Rule rules[] = {
    RULE(N_ACCEPT, 2, N_RCFILE, S_END, 0, Act::none),
    RULE(N_RCFILE, 0, 0, 0, 0, Act::none),                                           // 1
    RULE(N_RCFILE, 1, N_STATEMENT_LIST, 0, 0, Act::none),                            // 2
    RULE(N_STATEMENT_LIST, 1, N_STATEMENT, 0, 0, Act::none),                         // 3
    RULE(N_STATEMENT_LIST, 2, N_STATEMENT_LIST, N_STATEMENT, 0, Act::none),          // 4
    RULE(N_STATEMENT, 3, N_DEFINE_SERVER, N_SERVERSPECS, N_USERSPECS, Act::none),    // 5
    RULE(N_DEFINE_SERVER, 2, T(KW_SERVER), T(PARAM_STRING), 0, Act::begin),          // 6
    RULE(N_DEFINE_SERVER, 1, T(KW_DEFAULTS), 0, 0, Act::begin_defaults),             // 7
    RULE(N_SERVERSPECS, 0, 0, 0, 0, Act::none),                                      // 8
    RULE(N_SERVERSPECS, 2, N_SERVERSPECS, N_SERV_OPTION, 0, Act::none),              // 9
    RULE(N_SERV_OPTION, 2, T(KW_PROTOCOL), T(KW_PROTO), 0, Act::protocol),           // 10
    RULE(N_SERV_OPTION, 2, T(KW_PORT), T(PARAM_STRING), 0, Act::port),               // 11
    RULE(N_USERSPECS, 1, N_USER1OPTS, 0, 0, Act::register_entry),                    // 12
    RULE(N_USERSPECS, 2, N_USER1OPTS, N_EXPLICITS, 0, Act::end_with_users),          // 13
    RULE(N_USERSPECS, 1, N_EXPLICITS, 0, 0, Act::none),                              // 14
    RULE(N_EXPLICITS, 1, N_USERDEF, 0, 0, Act::register_user),                       // 15
    RULE(N_EXPLICITS, 2, N_EXPLICITS, N_USERDEF, 0, Act::register_user),             // 16
    RULE(N_USERDEF, 3, T(KW_USERNAME), T(PARAM_STRING), N_USER0OPTS, Act::remotename),  // 17
    RULE(N_USER0OPTS, 0, 0, 0, 0, Act::none),                                        // 18
    RULE(N_USER0OPTS, 2, N_USER0OPTS, N_USER_OPTION, 0, Act::none),                  // 19
    RULE(N_USER1OPTS, 1, N_USER_OPTION, 0, 0, Act::leading),                         // 20
    RULE(N_USER1OPTS, 2, N_USER1OPTS, N_USER_OPTION, 0, Act::leading),               // 21
    TEXT(KW_LOCALNAME, RcField::localname),                                          // 22
    TEXT(KW_PASSWORD, RcField::password),                                            // 23
    TEXT(KW_FOLDER, RcField::remotefolder),                                          // 24
    TEXT(KW_SMTPHOST, RcField::smtphost),                                            // 25
    TEXT(KW_MDA, RcField::mda),                                                      // 26
    FLAG(KW_KEEP),                                                                   // 27
    FLAG(KW_FLUSH),                                                                  // 28
    FLAG(KW_FETCHALL),                                                               // 29
    FLAG(KW_REWRITE),                                                                // 30
    FLAG(KW_SKIP),                                                                   // 31
    // The settings that only entries naming them use, numbered after the
    // traditional rules so that those keep their numbers in the trace.
    SERV(2, KW_TIMEOUT, T(PARAM_STRING)),                                            // 32
    SERV(1, KW_TLS, 0),                                                              // 33
    SERV(1, KW_STARTTLS, 0),                                                         // 34
    SERV(2, KW_CAFILE, T(PARAM_STRING)),                                             // 35
    SERV(2, KW_FINGERPRINT, T(PARAM_STRING)),                                        // 36
    TEXT(KW_PASSCMD, RcField::passcmd),                                              // 37
    FLAG(KW_UIDL),                                                                   // 38
};
#undef RULE
#undef TEXT
#undef FLAG
#undef SERV
constexpr int NRULES = sizeof rules / sizeof rules[0];
static_assert(NRULES == 39);

// ---- Table construction ----------------------------------------------------

using TermSet = uint32_t;
static_assert(NTERM <= 32);

enum class Kind : uint8_t { none, shift, reduce, accept };
struct Action {
  Kind kind = Kind::none;
  int16_t arg = 0;  // target state or rule
};

struct Tables {
  bool built = false;
  int conflicts = 0;
  std::vector<std::array<Action, NTERM>> action;
  std::vector<std::array<int16_t, NSYM>> go;  // goto on nonterminals, -1 none
  std::vector<int16_t> default_rule;          // -1: none (error)
  std::vector<bool> reads;                    // the state consults the look-ahead
};
Tables tables;

bool is_terminal(int sym) { return sym < NTERM; }

// An LR(1) item, (rule, dot, look-ahead) packed into one integer.
constexpr int pack(int rule, int dot, int la) { return (rule * 4 + dot) * NTERM + la; }
constexpr int item_rule(int item) { return item / NTERM / 4; }
constexpr int item_dot(int item) { return item / NTERM % 4; }
constexpr int item_la(int item) { return item % NTERM; }

struct First {
  std::array<bool, NSYM> nullable{};
  std::array<TermSet, NSYM> first{};
};

First compute_first() {
  First f;
  for (int t = 0; t < NTERM; ++t) f.first[t] = TermSet{1} << t;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules) {
      TermSet add = 0;
      bool all_nullable = true;
      for (int i = 0; i < r.len && all_nullable; ++i) {
        add |= f.first[r.rhs[i]];
        all_nullable = f.nullable[r.rhs[i]];
      }
      if ((f.first[r.lhs] | add) != f.first[r.lhs]) {
        f.first[r.lhs] |= add;
        changed = true;
      }
      if (all_nullable && !f.nullable[r.lhs]) {
        f.nullable[r.lhs] = true;
        changed = true;
      }
    }
  }
  return f;
}

std::vector<int> closure(std::vector<int> items, const First& f) {
  std::vector<bool> have(NRULES * 4 * NTERM);
  for (int it : items) have[it] = true;
  for (std::size_t k = 0; k < items.size(); ++k) {
    int it = items[k];
    const Rule& r = rules[item_rule(it)];
    int dot = item_dot(it);
    if (dot >= r.len || is_terminal(r.rhs[dot])) continue;
    // Look-aheads of the new items: FIRST of what follows, then ours.
    TermSet la = 0;
    bool rest_nullable = true;
    for (int i = dot + 1; i < r.len && rest_nullable; ++i) {
      la |= f.first[r.rhs[i]];
      rest_nullable = f.nullable[r.rhs[i]];
    }
    if (rest_nullable) la |= TermSet{1} << item_la(it);
    for (int q = 0; q < NRULES; ++q) {
      if (rules[q].lhs != r.rhs[dot]) continue;
      for (int t = 0; t < NTERM; ++t) {
        if (!(la & (TermSet{1} << t))) continue;
        int ni = pack(q, 0, t);
        if (!have[ni]) {
          have[ni] = true;
          items.push_back(ni);
        }
      }
    }
  }
  std::sort(items.begin(), items.end());
  return items;
}

void build_tables() {
  const First f = compute_first();

  // Canonical LR(1) collection, in breadth-first order.
  std::vector<std::vector<int>> states;
  std::vector<std::array<int, NSYM>> trans;
  std::map<std::vector<int>, int> index;
  states.push_back(closure({pack(0, 0, S_END)}, f));
  index[states[0]] = 0;
  for (std::size_t s = 0; s < states.size(); ++s) {
    trans.emplace_back();
    trans[s].fill(-1);
    for (int x = 0; x < NSYM; ++x) {
      std::vector<int> kernel;
      for (int it : states[s]) {
        const Rule& r = rules[item_rule(it)];
        int dot = item_dot(it);
        if (dot < r.len && r.rhs[dot] == x && !(item_rule(it) == 0 && x == S_END))
          kernel.push_back(pack(item_rule(it), dot + 1, item_la(it)));
      }
      if (kernel.empty()) continue;
      std::vector<int> next = closure(std::move(kernel), f);
      auto [pos, fresh] = index.try_emplace(next, static_cast<int>(states.size()));
      if (fresh) states.push_back(std::move(next));
      trans[s][x] = pos->second;
    }
  }

  // Merge the states that share a core; number them by first appearance.
  std::map<std::vector<int>, int> core_index;
  std::vector<int> merged(states.size());
  for (std::size_t s = 0; s < states.size(); ++s) {
    std::vector<int> core;
    for (int it : states[s]) {
      int c = item_rule(it) * 4 + item_dot(it);
      if (core.empty() || core.back() != c) core.push_back(c);
    }
    auto [pos, fresh] = core_index.try_emplace(core, static_cast<int>(core_index.size()));
    (void)fresh;
    merged[s] = pos->second;
  }
  const int n = static_cast<int>(core_index.size());
  tables.action.assign(n, {});
  tables.go.assign(n, {});
  for (auto& row : tables.go) row.fill(-1);

  // Shifts and gotos first, then reductions, so that conflicts show.
  for (std::size_t s = 0; s < states.size(); ++s) {
    int m = merged[s];
    for (int x = 0; x < NSYM; ++x) {
      if (trans[s][x] < 0) continue;
      int target = merged[trans[s][x]];
      if (is_terminal(x))
        tables.action[m][x] = {Kind::shift, static_cast<int16_t>(target)};
      else
        tables.go[m][x] = static_cast<int16_t>(target);
    }
    for (int it : states[s])
      if (item_rule(it) == 0 && item_dot(it) == 1) tables.action[m][S_END] = {Kind::accept, 0};
  }
  for (std::size_t s = 0; s < states.size(); ++s) {
    int m = merged[s];
    for (int it : states[s]) {
      int r = item_rule(it);
      if (item_dot(it) != rules[r].len || r == 0) continue;
      Action& a = tables.action[m][item_la(it)];
      if (a.kind == Kind::none) {
        a = {Kind::reduce, static_cast<int16_t>(r)};
      } else if (!(a.kind == Kind::reduce && a.arg == r)) {
        ++tables.conflicts;  // the earlier action (a shift) stays
      }
    }
  }

  // Default reductions.
  tables.default_rule.assign(n, -1);
  tables.reads.assign(n, false);
  for (int m = 0; m < n; ++m) {
    std::array<int, NRULES> count{};
    for (const Action& a : tables.action[m])
      if (a.kind == Kind::reduce) ++count[a.arg];
    int best = -1;
    for (int r = 1; r < NRULES; ++r)
      if (count[r] > 0 && (best < 0 || count[r] > count[best])) best = r;
    if (best >= 0) {
      tables.default_rule[m] = static_cast<int16_t>(best);
      for (Action& a : tables.action[m])
        if (a.kind == Kind::reduce && a.arg == best) a = {};
    }
    for (const Action& a : tables.action[m])
      if (a.kind != Kind::none) tables.reads[m] = true;
  }
  tables.built = true;
}

void ensure_tables() {
  if (!tables.built) build_tables();
}

// ---- The parser ------------------------------------------------------------

constexpr int STACK_MAX = 64;  // the grammar is left-recursive: depth stays small

// Values may be passwords: wiped before they are freed.
void free_value(TokenValue& v) {
  if (v.text != nullptr) {
    volatile char* p = v.text;
    for (std::size_t i = 0; i < v.len; ++i) p[i] = 0;
    std::free(v.text);
  }
  v = TokenValue{};
}

struct Stack {
  int state[STACK_MAX];
  TokenValue value[STACK_MAX];
  int depth = 0;

  void release() {
    for (int i = 0; i < depth; ++i) free_value(value[i]);
    depth = 0;
  }
};

void trace_stack(std::FILE* out, const char* label, const Stack& st) {
  std::fputs(label, out);
  for (int i = 0; i < st.depth; ++i) std::fprintf(out, " %d", st.state[i]);
  std::fputc('\n', out);
}

bool run_action(const Rule& rule, const TokenValue* v) {
  switch (rule.act) {
    case Act::none: return true;
    case Act::begin: return begin_entry(v[1]);
    case Act::begin_defaults: {
      static char defaults_name[] = "defaults";
      TokenValue name;
      name.text = defaults_name;
      name.len = sizeof defaults_name - 1;
      name.line = v[0].line;
      return begin_entry(name);
    }
    case Act::protocol: set_protocol(v[1].number); return true;
    case Act::port: return set_port(v[1]);
    case Act::register_entry: register_entry(); return true;
    case Act::end_with_users: end_entry_with_users(); return true;
    case Act::register_user: register_user(); return true;
    case Act::remotename: return set_remotename(v[1]);
    case Act::leading: note_leading_options(); return true;
    case Act::text: return set_text_option(rule.field, v[1]);
    case Act::flag: set_flag_option(rule.rhs[0] + TOKEN_FIRST - 1, v[0].number); return true;
    case Act::server_option:
      return set_server_option(rule.rhs[0] + TOKEN_FIRST - 1, rule.len > 1 ? &v[1] : nullptr);
  }
  return true;
}

}  // namespace

int parser_state_count() {
  ensure_tables();
  return static_cast<int>(tables.action.size());
}

int parser_conflict_count() {
  ensure_tables();
  return tables.conflicts;
}

int parse_rcfile() {
  ensure_tables();
  std::FILE* out = rc_diag();
  const bool trace = parse_trace != 0;
  Stack st;
  int lookahead = -1;  // -1: none read yet
  TokenValue la_value;
  int result = 1;
  // The last move shifted "pass"/"password": the look-ahead stands where
  // the password goes, and whatever it is, the user meant it as one.
  bool at_password = false;

  if (trace) std::fputs("Starting parse\n", out);
  st.state[0] = 0;
  st.value[0] = TokenValue{};
  st.depth = 1;

  for (;;) {
    const int state = st.state[st.depth - 1];
    if (trace) std::fprintf(out, "Entering state %d\n", state);

    Action act;
    if (tables.reads[state]) {
      if (lookahead < 0) {
        if (trace) std::fputs("Reading a token: ", out);
        lookahead = scan_token(la_value);
      }
      if (trace) {
        if (lookahead == TOK_EOF)
          std::fputs("Now at end of input.\n", out);
        else
          std::fprintf(out, "Next token is %d (%s)\n", lookahead, token_name(lookahead));
      }
      // A quote that nothing closes has no action anywhere.
      if (lookahead != TOK_OPEN_QUOTE) act = tables.action[state][T(lookahead)];
    }
    if (act.kind == Kind::none && tables.default_rule[state] >= 0)
      act = {Kind::reduce, tables.default_rule[state]};

    if (act.kind == Kind::accept) {
      result = 0;
      break;
    }
    if (act.kind == Kind::shift) {
      if (trace)
        std::fprintf(out, "Shifting token %d (%s), ", lookahead, token_name(lookahead));
      if (st.depth == STACK_MAX) {  // cannot happen with this grammar
        report_rc_error("parse error");
        break;
      }
      st.state[st.depth] = act.arg;
      st.value[st.depth] = la_value;
      ++st.depth;
      at_password = lookahead == KW_PASSWORD || lookahead == KW_PASSCMD;
      la_value = TokenValue{};
      lookahead = -1;
      continue;
    }
    if (act.kind == Kind::reduce) {
      const Rule& rule = rules[act.arg];
      at_password = false;
      if (trace) {
        std::fprintf(out, "Reducing via rule %d (line %d), ", act.arg, rule.line);
        for (int i = 0; i < rule.len; ++i) std::fprintf(out, "%s ", symbol_name(rule.rhs[i]));
        std::fprintf(out, " -> %s\n", symbol_name(rule.lhs));
      }
      const int base = st.depth - rule.len;
      if (!run_action(rule, &st.value[base])) break;
      for (int i = base; i < st.depth; ++i) free_value(st.value[i]);
      st.depth = base;
      if (trace) trace_stack(out, "state stack now", st);
      if (st.depth == STACK_MAX) {  // cannot happen with this grammar
        report_rc_error("parse error");
        break;
      }
      st.state[st.depth] = tables.go[st.state[st.depth - 1]][rule.lhs];
      st.value[st.depth] = TokenValue{};
      ++st.depth;
      continue;
    }

    // Syntax error.  The grammar has no error rules: unwind and stop.
    if (lookahead == TOK_OPEN_QUOTE)
      report_rc_error_at(la_value.line, token_text, "unterminated quoted string");
    else if (at_password && lookahead != TOK_EOF)
      report_rc_error_at(line_number, "(not shown)", "parse error");
    else
      report_rc_error("parse error");
    if (trace) {
      while (st.depth > 1) {
        --st.depth;
        free_value(st.value[st.depth]);
        trace_stack(out, "Error: state stack now", st);
      }
    }
    break;
  }
  st.release();
  free_value(la_value);
  return result;
}
