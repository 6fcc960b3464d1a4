// The timer peer: the toolkit's message-thread timer, ticking the owner's
// EventListener::onTimer.
#include "gui/juce/juce_peers.h"
#include "gui/kolva_widget.h"

namespace KolvaCpp {

namespace {

// Turns toolkit timer ticks into onTimer calls: start arms the inherited timer, and timerCallback
// reaches the listener only while both an owner and its eventListener are set; otherwise the tick
// is dropped.
class JuceTimerPeer : public juce::Timer, public TimerPeer {
 public:
  explicit JuceTimerPeer(KolvaCpp::Timer* owner_) : owner(owner_) {}
  // Stopping comes first so no tick meets a half-destroyed peer. The owner's pointer is left alone
  // once setOwner(nullptr) has detached it.
  ~JuceTimerPeer() override {
    stopTimer();
    if (owner) owner->peer = nullptr;
  }
  void setOwner(KolvaCpp::Timer* newOwner) override { owner = newOwner; }
  void start(int milliseconds) override { startTimer(milliseconds); }
  void stop() override { stopTimer(); }
  int getInterval() override { return getTimerInterval(); }
  juce::Timer* getNativeTimer() override { return this; }
  void timerCallback() override {
    if (owner && owner->eventListener) owner->eventListener->onTimer(owner);
  }

 private:
  KolvaCpp::Timer* owner;
};

}  // namespace

TimerPeer* makeJuceTimerPeer(KolvaCpp::Timer* owner) { return new JuceTimerPeer(owner); }

}  // namespace KolvaCpp
