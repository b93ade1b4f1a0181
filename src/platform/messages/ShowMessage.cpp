/*
 * Routes message text to one process-wide, replaceable function, which ScopedMessageHandler swaps
 * in and back by calling SetMessageDisplay from its constructor and destructor.
 */
#include "platform/messages/ShowMessage.h"

#include <iostream>
#include <utility>

namespace bmpdpi {

namespace {

// Function-local, so it is constructed on first use, even when a static initialiser elsewhere
// makes that call.
MessageDisplay& CurrentDisplay() {
    static MessageDisplay display;
    return display;
}

}  // namespace

void ShowMessage(const std::string& text) {
    if (CurrentDisplay()) {
        CurrentDisplay()(text);
    } else {
        std::cerr << text << '\n';
    }
}

MessageDisplay SetMessageDisplay(MessageDisplay display) {
    return std::exchange(CurrentDisplay(), std::move(display));
}

ScopedMessageHandler::ScopedMessageHandler(MessageDisplay handler)
    : previous_(SetMessageDisplay(std::move(handler))) {}

ScopedMessageHandler::~ScopedMessageHandler() {
    SetMessageDisplay(std::move(previous_));
}

}  // namespace bmpdpi
