#!/usr/bin/env bash
# The main job, shown in a terminal.
set -euo pipefail
cd "$(dirname "$0")/../.."
fanctl=build/bin/fanctl

cat <<'TEXT'
== Fan curves with hysteresis ==
In curve mode the helper turns temperatures into a cooling level (percent of each fan's
speed range, in steps of 5) through the application's curves. Below, every temperature
source is set to one value that rises from 20 to 110 C and falls back to 20 C, as a running
session would see it once a second. Rising temperatures are followed at once; a falling
level only drops as far as temperatures 2 C hotter would justify, so the fans do not hunt.
The first line is the curve list as the application stores it.

-- The default curve: hottest SoC temperature, 0 % at 50 C up to 100 % at 70 C
TEXT
"$fanctl" curve-preview

cat <<'TEXT'

-- Two curves: the hottest demand wins (CPU 40 C -> 0 % .. 80 C -> 100 %;
   GPU 60 C -> 20 %, 75 C -> 60 %, 90 C -> 100 %)
TEXT
"$fanctl" curve-preview '[{"sensor":"hottestCPU","points":[{"temperature":40,"coolingLevel":0},{"temperature":80,"coolingLevel":100}]},{"sensor":"hottestGPU","points":[{"temperature":60,"coolingLevel":20},{"temperature":75,"coolingLevel":60},{"temperature":90,"coolingLevel":100}]}]'
