// The actions of kinfold, each checked against the disk at the moment it
// is done, and the leftovers of a run that was killed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fold/fold.h"

namespace kin {

// How one action went.
enum class act_result {
  kDone,        // the file was changed as asked
  kSkipped,     // it was not, and is as it was: *reason says why
  kKeptFailed,  // the kept file failed a check: the set is left alone
  kTooManyLinks,  // --link: the kept file has as many links as it may have
  kTrouble,     // an undo failed: a hidden name is left (said on standard error)
};

struct act_state {
  std::vector<fold_tree>* trees;
  std::set<dev_t> told_no_dedupe;  // file systems said to have no deduplication
};

// Checks `dup` and `kept` as the action requires (without acting) where
// `apply` is false, and acts where it is true.  *freed: the bytes the
// action freed.  For --link the kept member's status is taken again after
// the link.
act_result fold_one(fold_mode mode, bool apply, act_state* state, fold_member* kept, const fold_member& dup,
                    std::string* reason, uint64_t* freed);

// Finishes or undoes what a killed run left under a hidden name (with
// `apply`; else only says so).  kDone, kSkipped with *reason, or kTrouble.
act_result settle_leftover(bool apply, act_state* state, const fold_member& leftover, std::string* reason,
                           std::string* done);

}  // namespace kin
