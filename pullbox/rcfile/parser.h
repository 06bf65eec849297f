// The run-control parser: an LALR(1) parser with one token of look-ahead
// over the tokens of scanner.h.  Each reduction runs the entry action of
// its rule (actions.h), so actions run in the file order of their
// constructs.
#ifndef PULLBOX_RCFILE_PARSER_H
#define PULLBOX_RCFILE_PARSER_H

#include <cstdio>

// Parses the scanner's input.  0 when the whole input was accepted, 1 when
// parsing stopped at a syntax error (reported once as "parse error") or at
// a value an action refused (reported by the action).  Writes the trace to
// the diagnostic stream when parse_trace is on.
int parse_rcfile();

// Facts about the parse tables, which are built from the grammar on first
// use; the tests check that the grammar is LALR(1) as written.
int parser_state_count();
int parser_conflict_count();

#endif
