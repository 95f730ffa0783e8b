#!/usr/bin/env python3
"""Checks RTCP compound packets with GStreamer's RTCP parser.

Each argument (or each non-empty stdin line when there are none) is one packet
in hex, without any interleaved-channel framing. For each one prints
  ok <n> <TYPE>:<ssrc> ... CNAME:<ssrc>:<text> ...
or
  invalid <n> <reason>
and exits 0 only when every packet is valid. Exit 2 means GStreamer's RTP
library is not available.
"""
import sys

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtp", "1.0")
    from gi.repository import Gst, GstRtp
except (ImportError, ValueError) as e:
    print("unavailable", e)
    sys.exit(2)

NAMES = {GstRtp.RTCPType.SR: "SR", GstRtp.RTCPType.RR: "RR", GstRtp.RTCPType.SDES: "SDES",
         GstRtp.RTCPType.BYE: "BYE", GstRtp.RTCPType.APP: "APP"}


def describe(data):
    if not GstRtp.rtcp_buffer_validate_data(data):
        return None, "rejected by gst_rtcp_buffer_validate_data"
    buf = Gst.Buffer.new_wrapped(data)
    if not GstRtp.RTCPBuffer.validate(buf):
        return None, "rejected by gst_rtcp_buffer_validate"
    rtcp = GstRtp.RTCPBuffer()
    if not GstRtp.RTCPBuffer.map(buf, Gst.MapFlags.READ, rtcp):
        return None, "cannot map"
    parts = []
    try:
        packet = GstRtp.RTCPPacket()
        more = rtcp.get_first_packet(packet)
        while more:
            kind = packet.get_type()
            name = NAMES.get(kind, str(int(kind)))
            if kind == GstRtp.RTCPType.RR:
                parts.append("RR:%08x:blocks=%d" % (packet.rr_get_ssrc(), packet.get_rb_count()))
            elif kind == GstRtp.RTCPType.SR:
                parts.append("SR:%08x" % packet.sr_get_sender_info()[0])
            elif kind == GstRtp.RTCPType.SDES:
                ok = packet.sdes_first_item()
                while ok:
                    ssrc = packet.sdes_get_ssrc()
                    entry = packet.sdes_first_entry()
                    parts.append("SDES:%08x" % ssrc)
                    while entry:
                        # The bindings of gst_rtcp_packet_sdes_get_entry() crash; the
                        # entry the parser stands on is read at its offsets instead.
                        at = packet.offset + packet.item_offset + packet.entry_offset
                        if data[at] == int(GstRtp.RTCPSDESType.CNAME):
                            text = data[at + 2:at + 2 + data[at + 1]]
                            parts.append("CNAME:%08x:%s" % (ssrc, text.decode("ascii", "replace")))
                        entry = packet.sdes_next_entry()
                    ok = packet.sdes_next_item()
            else:
                parts.append(name)
            more = packet.move_to_next()
    finally:
        rtcp.unmap()
    return parts, None


def main():
    Gst.init(None)
    images = sys.argv[1:] or [line.strip() for line in sys.stdin if line.strip()]
    if not images:
        print("no images")
        return 1
    good = True
    for n, text in enumerate(images):
        try:
            data = bytes.fromhex(text)
        except ValueError:
            print("invalid %d not hex" % n)
            good = False
            continue
        parts, reason = describe(data)
        if parts is None:
            print("invalid %d %s" % (n, reason))
            good = False
        else:
            print("ok %d %s" % (n, " ".join(parts)))
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
