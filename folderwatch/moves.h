// The event handling: each inotify event becomes reports for the host and changes of the watch
// tree; a moved-from is paired with its moved-to among the events queued behind it.
#pragma once

#include <deque>
#include <optional>

#include "state.h"

namespace folderwatch {

constexpr size_t kLookAhead = 64;  // events searched for the partner of a moved-from

// Position of the moved-to with `cookie` among the kLookAhead events from `first` on.
std::optional<size_t> find_partner(const std::deque<Event>& backlog, uint32_t cookie, size_t first);

// Takes the front event out of `backlog` and handles it, the events behind it telling what its
// partner is when it is a moved-from (which takes that partner out too), and which directory
// moved; then brings the tree up to date where the event showed it was not.
void handle_front(State& s, std::deque<Event>& backlog, Reports& out);

}  // namespace folderwatch
