/*
 * Opens the named folders, drops those that another one covers, and locks the rest. Identities are
 * compared, not path texts, so two spellings of one folder count as the same. Dropping comes
 * before locking: a folder claimed exclusive is then never also claimed shared as the parent of
 * another root of this run.
 */
#include "tool/tree/tree_claim.hpp"

#include <algorithm>

namespace tree {

namespace {

struct Named {
    Root root;
    std::vector<platform::HeldFolder> above;
};

bool holds(const Named& outer, const Named& inner)
{
    // Only the folders above inner are searched, so a folder does not hold itself through its own
    // identity.
    return std::any_of(inner.above.begin(), inner.above.end(),
                       [&](const platform::HeldFolder& folder) { return folder.identity == outer.root.identity; });
}

} // namespace

bool claim_folders(const std::vector<std::string>& paths, Claim& claim, std::string& held)
{
    std::vector<Named> named(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Root& root = named[i].root;
        root.path = paths[i];
        root.error = platform::open_folder_no_link(root.path, root.folder, root.identity);
        // A folder above that cannot be opened ends the chain there: the
        // claim reaches as far as the chain.
        if (!root.error)
            platform::folders_above(root.folder, named[i].above);
    }

    std::vector<bool> kept(named.size(), true);
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (named[i].root.error)
            continue;
        // For a, a/b, a the second is dropped because a is above it, and the third because the
        // first is kept. A folder that failed to open is neither dropped nor compared, as it has
        // no identity to go by.
        for (std::size_t j = 0; j < named.size() && kept[i]; ++j) {
            if (j == i || named[j].root.error)
                continue;
            // Named twice, the first one is walked; inside another, it is
            // walked with the folder that holds it.
            if ((j < i && kept[j] && named[j].root.identity == named[i].root.identity) || holds(named[j], named[i]))
                kept[i] = false;
        }
    }

    const auto claim_one = [&](const platform::Handle& folder, const platform::FolderIdentity& identity,
                               platform::LockMode mode) {
        platform::Handle lock;
        const platform::Error error = platform::lock_folder(folder, identity, mode, lock);
        if (!error)
            claim.locks.push_back(std::move(lock));
        // Only a claim held elsewhere stops the run. After another lock error the folder counts as
        // free, with no lock kept for it.
        return !platform::is_claimed_elsewhere(error);
    };
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (!kept[i])
            continue;
        Named& one = named[i];
        if (!one.root.error) {
            bool free = claim_one(one.root.folder.handle, one.root.identity, platform::LockMode::exclusive);
            for (const platform::HeldFolder& above : one.above)
                if (free && above.lockable)
                    free = claim_one(above.handle, above.identity, platform::LockMode::shared);
            // Locks already taken stay in claim.locks, so they last until the caller lets claim
            // go.
            if (!free) {
                held = one.root.path;
                return false;
            }
        }
        claim.roots.push_back(std::move(one.root));
    }
    return true;
}

} // namespace tree
