// The signals that end the program (Ctrl-C, a termination signal, a hangup),
// held back for the few calls of a step that must not stop half-way.
#pragma once

// Holds them back until ReleaseEndingSignals; one that comes meanwhile is
// delivered then. Calls do not nest.
void HoldEndingSignals();
void ReleaseEndingSignals();
