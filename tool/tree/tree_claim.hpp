// Each folder named on the command line walked once, and one run at a time
// over a folder.
//
// The folders named are opened first.  One named twice, or lying in another
// one named (found by the identities of the folders above it), is dropped.
// Each one left is claimed exclusive, and every folder above it shared, for
// the whole run: so a second run over the same folder, over one in it or
// over one that holds it finds a claim in its way and stops before it
// touches anything, while runs over folders side by side go on together.
#ifndef KESTRELFIX_TOOL_TREE_TREE_CLAIM_HPP
#define KESTRELFIX_TOOL_TREE_TREE_CLAIM_HPP

#include <string>
#include <vector>

#include "tool/platform/platform.hpp"
#include "tool/tree/tree_walk.hpp"

namespace tree {

struct Claim {
    std::vector<Root> roots;             // the folders to walk, in the order named
    std::vector<platform::Handle> locks; // the claims, held while the run goes on
};

// Opens and claims the folders at paths (as the messages show them).  A
// folder that cannot be opened stays among the roots with its error, for the
// walk to report.  Returns false when another run's claim is in the way;
// held is then the folder named whose claim failed.  Where a filesystem
// keeps no locks, its folders are not claimed.
bool claim_folders(const std::vector<std::string>& paths, Claim& claim, std::string& held);

} // namespace tree

#endif
