#!/usr/bin/env python3
# Load figures of the UPnP and content ports beside minidlna, in one run:
# rounds of Browse requests whose clients close after the answer (without and
# with "Connection: close") and rounds of byte-range GETs, each client on a new
# connection; RSS, descriptors and threads of each server before and after
# every round, and the errors. Runs both servers in a private network namespace
# on its loopback only. Usage (root):
#   bench/upnp_load.sh [BUILD_DIR] [--browse N] [--gets N] [--rounds R]
import argparse, multiprocessing, os, re, shutil, signal, socket, subprocess, sys, tempfile, time

SOAP = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
        '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>{id}</ObjectID>'
        '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>'
        '<RequestedCount>20</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>')


def exchange(port, request, timeout=10):
    s = socket.create_connection(('127.0.0.1', port), timeout=timeout)
    try:
        s.sendall(request)
        data = b''
        while True:
            head = data.find(b'\r\n\r\n')
            if head >= 0:
                m = re.search(rb'\r\ncontent-length:\s*(\d+)', data[:head + 2], re.I)
                if m and len(data) >= head + 4 + int(m.group(1)):
                    break
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data
    finally:
        s.close()


def browse_request(port, path, object_id, close):
    body = SOAP.format(id=object_id).encode()
    head = ('POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml; charset="utf-8"\r\n'
            'SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse"\r\n'
            'Content-Length: %d\r\n%s\r\n' % (path, port, len(body), 'Connection: close\r\n' if close else ''))
    return head.encode() + body


def range_request(port, path, i):
    begin = (i * 4096) % 65536
    return ('GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nRange: bytes=%d-%d\r\n\r\n'
            % (path, port, begin, begin + 16383)).encode()


def worker(args):
    port, requests, want = args
    errors = 0
    for r in requests:
        try:
            reply = exchange(port, r)
            if not reply.startswith(b'HTTP/1.1 ' + want.encode()) and not reply.startswith(b'HTTP/1.0 ' + want.encode()):
                errors += 1
        except OSError:
            errors += 1
    return errors


def run_round(port, requests, want, procs=4):
    chunks = [(port, requests[i::procs], want) for i in range(procs)]
    t0 = time.time()
    with multiprocessing.Pool(procs) as pool:
        errors = sum(pool.map(worker, chunks))
    return errors, time.time() - t0


def usage_of(pid):
    rss = 0
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                rss = int(line.split()[1]) // 1024
    return rss, len(os.listdir('/proc/%d/fd' % pid)), len(os.listdir('/proc/%d/task' % pid))


def wait_port(port, path, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        try:
            if exchange(port, ('GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' % path).encode(), 2):
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def first_res(port, path, object_ids):
    """A media URL path (on its port) from the first item found under the ids."""
    for oid in object_ids:
        reply = exchange(port, browse_request(port, path, oid, True)).decode('utf-8', 'replace')
        m = re.search(r'http://127\.0\.0\.1:(\d+)(/[^&<"]+?\.(?:mp4|mp3|jpg))', reply)
        if m:
            return int(m.group(1)), m.group(2)
    return None, None


def measure(name, pid, upnp_port, control, browse_id, media_ids, n_browse, n_gets, rounds):
    rows = []
    rport, rpath = first_res(upnp_port, control, media_ids)
    plan = []
    for r in range(rounds):
        plan.append(('Browse, client closes (keep-alive)', upnp_port,
                     [browse_request(upnp_port, control, browse_id, False)] * n_browse, '200'))
        plan.append(('Browse, "Connection: close"', upnp_port,
                     [browse_request(upnp_port, control, browse_id, True)] * n_browse, '200'))
    for r in range(rounds):
        if rpath:
            plan.append(('range GET', rport, [range_request(rport, rpath, i) for i in range(n_gets)], '206'))
    for label, port, requests, want in plan:
        before = usage_of(pid)
        errors, secs = run_round(port, requests, want)
        time.sleep(0.5)
        after = usage_of(pid)
        rows.append((name, label, len(requests), errors, secs, before, after))
        print('%-9s %-36s %6d req %5d err %6.1f s  RSS %4d -> %4d MB  fds %4d -> %4d  threads %3d -> %3d'
              % (name, label, len(requests), errors, secs, before[0], after[0], before[1], after[1],
                 before[2], after[2]), flush=True)
    return rows


def make_library(root, fixtures):
    media = os.path.join(root, 'media')
    os.makedirs(os.path.join(media, 'music'))
    os.makedirs(os.path.join(media, 'video'))
    for i in range(30):
        shutil.copy(os.path.join(fixtures, 'mp3_id3v24.mp3'), os.path.join(media, 'music', 'song%02d.mp3' % i))
    for i in range(5):
        shutil.copy(os.path.join(fixtures, 'h264_aac_20s.mp4'), os.path.join(media, 'video', 'clip%d.mp4' % i))
    return media


def start_ours(build, root, media):
    db = os.path.join(root, 'db')
    os.makedirs(db)
    conf = os.path.join(root, 'dms.conf')
    with open(conf, 'w') as f:
        f.write('friendlyName=load\nnetInterface=lo\nServicePort=2468\nContentXferPort=4321\n'
                'mediaDir=%s\nmetaDbDir=%s\nsql_cds_tree=y\nmediaClassification=1\n'
                'uuid=uuid:6c0ad0e0-0000-4000-8000-00000000beef\n' % (media, db))
    log = open(os.path.join(root, 'vlmmserver.log'), 'w')
    p = subprocess.Popen([os.path.join(build, 'vlmmserver'), '-f', conf], stdout=log, stderr=log)
    wait_port(2468, '/description.xml')
    end = time.time() + 30
    while time.time() < end and ' done: ' not in open(log.name).read():
        time.sleep(0.2)
    return p


def start_minidlna(root, media):
    exe = shutil.which('minidlnad') or '/usr/sbin/minidlnad'
    if not os.path.exists(exe):
        return None
    db = os.path.join(root, 'minidlna-db')
    os.makedirs(db)
    conf = os.path.join(root, 'minidlna.conf')
    with open(conf, 'w') as f:
        f.write('media_dir=%s\nport=8200\nnetwork_interface=lo\ndb_dir=%s\nlog_dir=%s\n'
                'inotify=no\nfriendly_name=peer\n' % (media, db, db))
    log = open(os.path.join(root, 'minidlna.log'), 'w')
    p = subprocess.Popen([exe, '-f', conf, '-d', '-P', os.path.join(root, 'minidlna.pid')],
                         stdout=log, stderr=log)
    wait_port(8200, '/rootDesc.xml')
    time.sleep(3)  # its first scan
    return p


def stop(p):
    if p and p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build')
    ap.add_argument('fixtures')
    ap.add_argument('--browse', type=int, default=20000)
    ap.add_argument('--gets', type=int, default=10000)
    ap.add_argument('--rounds', type=int, default=2)
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix='upnp-load-')
    try:
        media = make_library(root, a.fixtures)
        ours = start_ours(a.build, root, media)
        rows = measure('vlmdms', ours.pid, 2468, '/cds_control', '0', ['2', '4', '1'], a.browse, a.gets, a.rounds)
        stop(ours)
        peer = start_minidlna(root, media)
        if peer:
            rows += measure('minidlna', peer.pid, 8200, '/ctl/ContentDir', '0', ['2$8', '1$4', '64', '1', '2'],
                            a.browse, a.gets, a.rounds)
            stop(peer)
        else:
            print('minidlnad not found: only this server was measured')
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    main()
