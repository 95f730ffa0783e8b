#!/bin/sh
# A Motion JPEG network camera on 127.0.0.1:PORT for tests: socat accepts
# each connection and runs mjpeg_camera_stream.sh on it, which answers with
# a raw HTTP/1.0 header and ffmpeg's SMPTE bars.
#
#   mjpeg_camera.sh PORT MODE [SIZE] [RATE] [PATTERN]
#
# MODE: video-boundary (multipart, boundary "--video boundary--"),
# myboundary (multipart, "boundary=myboundary" in the header) or markers
# (bare JPEG pictures). SIZE defaults to 1280x720, RATE to 15, PATTERN to
# bars (red-over-blue: top half red, bottom half blue).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
port=$1
shift
exec socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
    "EXEC:sh $here/mjpeg_camera_stream.sh $*"
