// Calls of a slot of the operations table that read the same against libfuse 2 and libfuse 3:
// the slot gets the arguments given, those of libfuse 2, and zero for every further one that
// libfuse 3 added (no file info, no flags), as for a plain request on a path. A readdir filler
// for either table is a lambda ending in `auto...`, which converts to both filler types.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

namespace halvex_test {
namespace slots {

template <size_t I, typename Param, typename Given>
Param argument(const Given& given) {
  if constexpr (I < std::tuple_size_v<Given>) {
    return std::get<I>(given);
  } else {
    return Param{};
  }
}

template <typename R, typename... Params, typename Given, size_t... I>
R call(R (*slot)(Params...), const Given& given, std::index_sequence<I...>) {
  return slot(argument<I, Params>(given)...);
}

}  // namespace slots

template <typename R, typename... Params, typename... Args>
R call_slot(R (*slot)(Params...), Args... args) {
  static_assert(sizeof...(Args) <= sizeof...(Params), "more arguments than the slot takes");
  return slots::call(slot, std::make_tuple(args...), std::index_sequence_for<Params...>{});
}

}  // namespace halvex_test
