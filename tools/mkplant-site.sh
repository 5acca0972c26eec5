#!/usr/bin/env bash
# Writes sim/plant-64x8.json, the site the plant-site figures and their demo run: 64 controllers
# (NAD 1..64 on 127.0.1.1..127.0.1.64) with 8 modules each (NAD 101..108), cards MBX-AIO8 (29),
# MBX-TMP12 (35) and MBX-FLOW2 (107), firmware 3.0 to 3.2, so that a folder with 3.4 of each card
# updates every module.
#   tools/mkplant-site.sh > sim/plant-64x8.json
set -euo pipefail
controllers=64
cards=(29 29 35 107 29 35 107 29)
echo '{'
echo '  "controllers": ['
for ((c = 1; c <= controllers; ++c)); do
  echo '    {'
  echo "      \"nad\": $c,"
  echo "      \"ip\": \"127.0.1.$c\","
  echo "      \"serial\": $((100000 + c)),"
  echo "      \"seed\": $c,"
  echo '      "busBitRate": 100000,'
  echo '      "modules": ['
  for ((i = 0; i < 8; ++i)); do
    sep=$([ $i -lt 7 ] && echo , || true)
    printf '        {"nad": %d, "cardId": %d, "serial": %d, "versionMajor": 3, "versionMinor": %d, "transferDate": 1483625408}%s\n' \
      $((101 + i)) "${cards[$i]}" $((c * 1000 + 101 + i)) $(((c + i) % 3)) "$sep"
  done
  echo '      ]'
  echo "    }$([ $c -lt $controllers ] && echo , || true)"
done
echo '  ]'
echo '}'
