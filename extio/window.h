// The plug-in's own window (Windows only): a modeless dialog on a thread of
// its own, made at the first show. It changes the receiver through the same
// helpers as the host's exports and tells the host with a status call from
// its own thread, with no plug-in lock held.
#pragma once

namespace extio {

// The host's shows, hides and switches: each only hands its change to the
// window's thread (started by a show or a switch), never waits for it.
void show_window();
void hide_window();
void switch_window();
// Removes the window and ends its thread before a close, dropping the shows
// and hides not yet worked through: joined, and its class unregistered,
// unless called on a thread the window waits for (its own, inside a status
// call it made, or streaming_thread); that thread is then let go to end by
// itself, holding the plug-in's module until its last instruction. From then
// on no window is made, so that a host's unload after CloseHW leaves nothing
// of the plug-in running, until allow_window.
void end_window();
// The plug-in is opened again (InitHW, StartHW): the window may be made.
void allow_window();

}  // namespace extio
