// XCB replies are allocated with malloc and belong to the caller: held here and freed with free().
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace platform::xcb {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// The atom named `name`; XCB_ATOM_NONE when it cannot be had, or with `only_if_exists` when no
// client has made it yet.
inline xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name, bool only_if_exists = false) {
  auto r = reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace platform::xcb
