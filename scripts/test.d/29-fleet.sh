#!/usr/bin/env bash
# A fleet of ten simulated devices (scripts/fleet), scraped every 5 s with the alerts' waits
# shortened: every scrape succeeds, and a stopped streaming service on one device reaches the
# webhook receiver through Alertmanager. Bounded in time; leaves no namespace or process behind
# (scripts/fleet removes what it made, on failure too). Needs root.
# Needs: root; the device servers, prometheus, prometheus-alertmanager; network namespaces; 2 min.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
[ "$(id -u)" -eq 0 ] || { echo "the fleet stage needs root (namespaces)" >&2; exit 1; }

devices=10
table=$(timeout 600 "$top/scripts/fleet" --interval 5s --for 10s --evaluation 5s --measure 30 \
    "$devices")
echo "$table"
row=$(tail -n 1 <<<"$table")
IFS='|' read -r _ count _ success _ <<<"$row"
[ "$(echo "$count" | tr -d ' ')" = "$devices" ] || { echo "the fleet's row is not for $devices devices" >&2; exit 1; }
[ "$(echo "$success" | tr -d ' ')" = "100.0%" ] ||
    { echo "not every scrape of the fleet succeeded: $success" >&2; exit 1; }
echo "fleet stage passed"
