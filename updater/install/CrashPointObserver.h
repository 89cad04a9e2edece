#pragma once
// The crash-point observer: the points between two changes to the disk in a move, its commit and its
// undo. Each is announced with a short name; nothing listens in the program itself. The crash tests'
// build of the program listens and kills itself at a chosen point, so that every step of a move is
// tried as a place to die.

#include <functional>

namespace orv::updater_components {

/// Replaces the listener (an empty one for none).
void setMoveStepObserver(std::function<void(const char* step)> observer);

/// Announces that the step was just done.
void moveStepDone(const char* step);

} // namespace orv::updater_components
