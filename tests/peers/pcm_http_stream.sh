#!/bin/sh
# One raw HTTP/1.0 answer, for socat's EXEC address: the header, then
# ffmpeg's 16-bit PCM at 8 kHz, mono, in real time, until the client goes.
#     socat TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr,fork EXEC:"/bin/sh pcm_http_stream.sh"
printf 'HTTP/1.0 200 OK\r\nContent-Type: audio/basic\r\n\r\n'
exec ffmpeg -nostdin -loglevel error -re -f lavfi -i sine -ar 8000 -ac 1 -f s16le -
