#pragma once

#include <mutex>

#include "core/CaptureChannels.h"
#include "core/Event.h"
#include "display/PacketList.h"
#include "display/SessionTable.h"
#include "engine/CaptureEngine.h"
#include "rules/RuleSet.h"

namespace tw {

// What tests look at behind the engine's interface: its locks, lists, flags and channels,
// which neither front end may reach.
struct EngineProbe {
  static std::mutex& ListLock(CaptureEngine& e) { return e.listLock_; }
  static SessionTable& Sessions(CaptureEngine& e) { return e.Sessions(); }
  static PacketList& Packets(CaptureEngine& e) { return *e.packets_; }
  static Flag& Busy(CaptureEngine& e) { return e.shared_->busy; }
  static Flag& Scrolling(CaptureEngine& e) { return e.scrolling_; }
  static const CaptureChannels& Channels(const CaptureEngine& e) { return *e.channels_; }
  static RuleSet& Rules(CaptureEngine& e, RuleKind kind) { return e.Rules(kind); }
};

}  // namespace tw
