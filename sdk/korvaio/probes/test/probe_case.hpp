// One row of the process-level probe table: a tool, its arguments, the board it runs on and
// what it must print first and how it must end. Families add rows in <family>/test/cases.inc.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "korva/sim/board_root.hpp"

namespace korva::probe::test {

enum class Stream { Out, Err };

struct End {
  enum Kind { Status, NonZero, Runs } kind = Status;
  int status = 0;
  // Exits with exactly this status.
  static End exit(int s) { return {Status, s}; }
  // Exits with any status but 0 (signals count as failure too).
  static End nonzero() { return {NonZero, 0}; }
  // Still running once the expected text has appeared; the table then stops it with SIGTERM.
  static End runs() { return {Runs, 0}; }
};

struct ProbeCase {
  std::string tool;               // program name in build/bin
  std::vector<std::string> args;  // arguments after the program name
  // Lays out the board root (board.yaml, files, links); empty: an empty root, no device at all.
  std::function<void(korva::sim::BoardRoot&)> board;
  Stream stream = Stream::Out;
  std::string first;  // what that stream must begin with (may span lines)
  End end = End::exit(0);
  // A generous outer bound for the text and the end: a busy machine may take many times the
  // second or so a probe needs alone.
  std::chrono::milliseconds timeout{60000};
};

}  // namespace korva::probe::test
