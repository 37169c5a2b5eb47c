#pragma once
// The program's reverse-DNS identity: its desktop entry, its icon and the labels of
// its worker queues are named after it.
namespace tb::platform {

inline constexpr char applicationId[] = "org.tonebench.Tonebench";

}  // namespace tb::platform
