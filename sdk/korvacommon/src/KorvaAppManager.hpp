#pragma once

namespace KorvaCommon {

// Demonstration: constructing it runs a function in a child process, echoes the child's
// output and its exit status, then pauses for 2 s. No program creates it.
class KorvaAppManager {
public:
  KorvaAppManager();
  ~KorvaAppManager();
};

}  // namespace KorvaCommon
