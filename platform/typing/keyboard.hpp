// Typing text into the window that holds the keyboard focus, through the X server's XTest
// extension: the keystrokes arrive as if typed on the keyboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace dz::platform::typing {

struct TypingOptions {
  // How long to wait for modifier keys the user still holds (the shortcut's Control) to be let
  // go before the first keystroke; typing goes ahead after that.
  std::chrono::milliseconds modifier_wait{1000};
  // Temporary keycode mappings stay until the focused client has read the events that use them;
  // a timer of the GLib default main context puts them back.
  std::chrono::milliseconds restore_delay{750};
  // Pause between two groups of temporary mappings when the text needs more than the spare
  // keycodes hold at once.
  std::chrono::milliseconds group_pause{120};
};

// The X keysym that types one Unicode scalar value: Tab and Return for tab and line feed,
// Latin-1 keysyms where they are the code point, the Unicode keysym range otherwise.
uint32_t keysym_for(char32_t c);

// Types `text` (tab and line feed are Tab and Return key clicks). Every event is worked out
// before the first is sent; no key is left held down. Characters the keyboard map lacks go
// through spare keycodes mapped for the occasion and put back afterwards.
Result<> type_text(std::u32string_view text, const TypingOptions& options = {});

// Puts back any temporary keycode mapping now (tests).
void restore_keyboard_map();

// Puts back any temporary keycode mapping once the client has had the time to read the last
// keystrokes (at most the restore delay from now). Runs by itself when the process exits through
// exit() or a return from main; a program that ends otherwise (_Exit, exec) calls it first.
void finish_typing();

}  // namespace dz::platform::typing
