#!/bin/sh
# A Motion JPEG network camera on 127.0.0.1:PORT for tests (mjpeg_camera.py
# says what it sends).
#
#   mjpeg_camera.sh PORT MODE [SIZE] [RATE] [PATTERN]
#
# MODE: video-boundary (multipart, boundary "--video boundary--"),
# myboundary (multipart, "boundary=myboundary" in the header) or markers
# (bare JPEG pictures). SIZE defaults to 1280x720, RATE to 15, PATTERN to
# bars (red-over-blue: top half red, bottom half blue).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/mjpeg_camera.py" "$@"
