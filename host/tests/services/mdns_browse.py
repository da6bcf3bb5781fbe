# Browses _vantry._tcp.local. and prints one JSON line per event:
#   python3 mdns_browse.py <seconds>
import json
import queue
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

TYPE = "_vantry._tcp.local."
events = queue.Queue()


def on_change(zeroconf, service_type, name, state_change):
    events.put((state_change, name))


zc = Zeroconf(ip_version=IPVersion.V4Only)
ServiceBrowser(zc, TYPE, handlers=[on_change])
print(json.dumps({"event": "browsing"}), flush=True)
deadline = time.time() + float(sys.argv[1])
while time.time() < deadline:
    try:
        change, name = events.get(timeout=0.1)
    except queue.Empty:
        continue
    if change in (ServiceStateChange.Added, ServiceStateChange.Updated):
        info = zc.get_service_info(TYPE, name, 3000)
        if info is None:
            continue
        txt = {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}
        print(json.dumps({"event": "added", "name": name, "port": info.port, "txt": txt,
                          "server": info.server, "addresses": info.parsed_addresses()}), flush=True)
    elif change is ServiceStateChange.Removed:
        print(json.dumps({"event": "removed", "name": name}), flush=True)
        break
zc.close()
