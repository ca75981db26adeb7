#pragma once
// The messages between the shell and its web-process module (web_extension.cpp): one call carries a
// command, its arguments as JSON text and the page's token; its reply carries a kind, a text, a byte
// length and the shell's memory-file slot, with the bytes themselves behind one file descriptor.

namespace ostrel::channel_protocol {

// The native function the module gives our pages' top frames.
inline constexpr char kFunction[] = "__ostrelNativeChannel";

// A call: (command, arguments JSON, token).
inline constexpr char kCall[] = "ostrel-ipc";
inline constexpr char kCallType[] = "(sss)";

// Its reply: (kind, text, byte length, slot). Kinds: JSON text, an error text for the user, or bytes
// (text empty; one descriptor in the message's list, none when the length is 0; slot 0 when the
// descriptor is the reply's own, else the shell's memory file to hand back with kRelease once read).
inline constexpr char kReplyType[] = "(sstu)";
inline constexpr char kJson[] = "json";
inline constexpr char kError[] = "error";
inline constexpr char kBytes[] = "bytes";

// The module has read a reply's memory file: its slot (a uint32), with no reply.
inline constexpr char kRelease[] = "ostrel-ipc-release";

}  // namespace ostrel::channel_protocol
