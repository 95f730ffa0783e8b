#!/bin/sh
# One answer of the test camera (see mjpeg_camera.sh), on standard output.
#   mjpeg_camera_stream.sh MODE [SIZE] [RATE] [PATTERN]
# PATTERN: bars (default) or red-over-blue (top half red, bottom half blue).
set -eu
mode=$1
size=${2:-1280x720}
rate=${3:-15}
source="smptebars=size=$size:rate=$rate"
if [ "${4:-bars}" = red-over-blue ]; then
    half="${size%x*}x$((${size#*x} / 2))"
    source="color=c=red:s=$half:r=$rate[t];color=c=blue:s=$half:r=$rate[b];[t][b]vstack[out0]"
fi
# The request head ends with an empty line. Builtins only: a process per
# header line would delay the answer by as much as the picture source's start.
cr=$(printf '\r')
while IFS= read -r line; do
    line=${line%"$cr"}
    [ -z "$line" ] && break
done
case "$mode" in
video-boundary)
    type='multipart/x-mixed-replace;boundary=video boundary--'
    set -- -f mpjpeg -boundary_tag "video boundary--" ;;
myboundary)
    type='multipart/x-mixed-replace;boundary=myboundary'
    set -- -f mpjpeg -boundary_tag myboundary ;;
markers)
    type='image/jpeg'
    set -- -f mjpeg ;;
*)
    echo "unknown mode $mode" >&2
    exit 2 ;;
esac
printf 'HTTP/1.0 200 OK\r\nContent-Type: %s\r\nCache-Control: no-cache\r\n\r\n' "$type"
exec ffmpeg -nostdin -loglevel error -re -f lavfi -i "$source" \
    -q:v 5 "$@" -
