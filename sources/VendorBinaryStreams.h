#pragma once
// The receive states of CIpCamSocket for camera makes that log in with a
// binary or fixed-text packet on their own port and then send a binary
// stream: framed MPEG-4 with resolution codes and G.726 sound (6), logins
// answered "AUTH_OK" with MPEG-4 or JPEG streams that carry records to remove
// (9, 10, 11), records behind user-data start codes (14, 92), one JPEG
// picture or MPEG-4 frame per request (15 and 152, 98, 156) and a session
// login that leads into a Motion JPEG stream (251).
//
// Every state appends what it reads to the receive buffer and takes whole
// frames from its start. Markers are searched for with a position kept
// across reads; lengths the camera sends are read unsigned and a frame is
// taken only when it is held, or the state skips to its next marker.
// Threading: everything runs on the socket's thread.

// Registers the states with CIpCamSocket (idempotent).
void RegisterVendorBinaryStates();
