#!/bin/sh
# Makes the sample media and the four device icons once (they are committed).
# Run from anywhere: examples/make_samples.sh
set -e
cd "$(dirname "$0")"
mkdir -p media html_root
q="-hide_banner -loglevel error -y"
ffmpeg $q -f lavfi -i "sine=frequency=440:duration=1" -ac 1 -ar 22050 -b:a 32k media/tone.mp3
ffmpeg $q -f lavfi -i "testsrc=size=160x120:rate=1" -frames:v 1 -q:v 8 media/picture.jpg
ffmpeg $q -f lavfi -i "testsrc=size=128x96:rate=10:duration=1" -f lavfi -i "sine=frequency=660:duration=1" \
    -c:v libx264 -preset veryfast -crf 35 -pix_fmt yuv420p -c:a aac -b:a 32k -ac 1 -shortest media/clip.mp4
printf "#EXTM3U\n#EXTINF:1,Tone\ntone.mp3\n#EXTINF:1,Clip\nclip.mp4\n" > media/sample.m3u
for s in 48 120; do
    ffmpeg $q -f lavfi -i "testsrc=size=${s}x${s}:rate=1" -frames:v 1 -q:v 4 "html_root/icon$([ $s = 48 ] && echo 1 || echo 2).jpg"
    ffmpeg $q -f lavfi -i "testsrc=size=${s}x${s}:rate=1" -frames:v 1 -pix_fmt rgb24 "html_root/icon$([ $s = 48 ] && echo 3 || echo 4).png"
done
# A short TS played in a loop as the virtual source of the sample satellite
# channel (video PID 101, audio PID 102, as channels.m3u names them).
mkdir -p loops
ffmpeg $q -f lavfi -i "testsrc=size=320x240:rate=25:duration=4" -f lavfi -i "sine=frequency=440:duration=4" \
    -c:v libx264 -preset veryfast -b:v 120k -g 25 -pix_fmt yuv420p -c:a aac -b:a 32k -ac 1 \
    -streamid 0:101 -streamid 1:102 -mpegts_pmt_start_pid 100 -f mpegts loops/sat1.ts
