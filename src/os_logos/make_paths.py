#!/usr/bin/env python3
# Generates paths.inc: our own marks (monograms and simple shapes) for the logo tiles.
import math
L = {
 'A': [[(0,6),(2,0),(4,6)], [(0.8,3.8),(3.2,3.8)]],
 'B': [[(0,0),(0,6),(3,6),(4,5),(4,4),(3,3),(0,3)], [(0,0),(2.8,0),(3.7,0.9),(3.7,2.1),(2.8,3)]],
 'C': [[(4,1),(3,0),(1,0),(0,1),(0,5),(1,6),(3,6),(4,5)]],
 'D': [[(0,0),(0,6),(2.4,6),(4,4.4),(4,1.6),(2.4,0),(0,0)]],
 'E': [[(4,0),(0,0),(0,6),(4,6)], [(0,3),(3,3)]],
 'F': [[(4,0),(0,0),(0,6)], [(0,3),(3,3)]],
 'G': [[(4,1),(3,0),(1,0),(0,1),(0,5),(1,6),(3,6),(4,5),(4,3.2),(2.2,3.2)]],
 'H': [[(0,0),(0,6)], [(4,0),(4,6)], [(0,3),(4,3)]],
 'I': [[(2,0),(2,6)], [(0.8,0),(3.2,0)], [(0.8,6),(3.2,6)]],
 'J': [[(4,0),(4,5),(3,6),(1,6),(0,5)]],
 'K': [[(0,0),(0,6)], [(4,0),(0,3.6)], [(1.4,2.4),(4,6)]],
 'L': [[(0,0),(0,6),(4,6)]],
 'M': [[(0,6),(0,0),(2,3.2),(4,0),(4,6)]],
 'N': [[(0,6),(0,0),(4,6),(4,0)]],
 'O': [[(1,0),(3,0),(4,1),(4,5),(3,6),(1,6),(0,5),(0,1),(1,0)]],
 'P': [[(0,6),(0,0),(3,0),(4,1),(4,2),(3,3),(0,3)]],
 'Q': [[(1,0),(3,0),(4,1),(4,5),(3,6),(1,6),(0,5),(0,1),(1,0)], [(2.6,4.4),(4.2,6.2)]],
 'R': [[(0,6),(0,0),(3,0),(4,1),(4,2),(3,3),(0,3)], [(2,3),(4,6)]],
 'S': [[(4,1),(3,0),(1,0),(0,1),(0,2),(1,3),(3,3),(4,4),(4,5),(3,6),(1,6),(0,5)]],
 'T': [[(0,0),(4,0)], [(2,0),(2,6)]],
 'U': [[(0,0),(0,5),(1,6),(3,6),(4,5),(4,0)]],
 'V': [[(0,0),(2,6),(4,0)]],
 'W': [[(0,0),(1,6),(2,2.6),(3,6),(4,0)]],
 'X': [[(0,0),(4,6)], [(4,0),(0,6)]],
 'Y': [[(0,0),(2,3),(4,0)], [(2,3),(2,6)]],
 'Z': [[(0,0),(4,0),(0,6),(4,6)]],
 '!': [[(2,0),(2,3.8)], [(2,5.9),(2,6)]],
}

def fmt(v):
    s = ('%.2f' % v).rstrip('0').rstrip('.')
    return '0' if s in ('-0', '') else s

def circle(cx, cy, r, cw=True):
    f = 1 if cw else 0
    return 'M%s %sA%s %s 0 1 %d %s %sA%s %s 0 1 %d %s %sZ' % (
        fmt(cx-r), fmt(cy), fmt(r), fmt(r), f, fmt(cx+r), fmt(cy), fmt(r), fmt(r), f, fmt(cx-r), fmt(cy))

def poly(pts, cw=True):
    a = sum(pts[i][0]*pts[(i+1)%len(pts)][1] - pts[(i+1)%len(pts)][0]*pts[i][1] for i in range(len(pts)))
    if (a > 0) != cw: pts = pts[::-1]
    return 'M' + 'L'.join('%s %s' % (fmt(x), fmt(y)) for x, y in pts) + 'Z'

def arc_pts(cx, cy, r, a0, a1, n=10):
    return [(cx + r*math.cos(math.radians(a0 + (a1-a0)*i/n)), cy + r*math.sin(math.radians(a0 + (a1-a0)*i/n))) for i in range(n+1)]

class Mark:
    def __init__(self, stroked):
        self.stroked = stroked
        self.w = 0.9          # half width of a filled stroke
        self.parts = []
    def line(self, pts):
        if self.stroked:
            self.parts.append('M' + 'L'.join('%s %s' % (fmt(x), fmt(y)) for x, y in pts))
            return
        for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
            dx, dy = x1-x0, y1-y0
            d = math.hypot(dx, dy)
            if d < 1e-9: continue
            nx, ny = -dy/d*self.w, dx/d*self.w
            self.parts.append(poly([(x0+nx, y0+ny), (x1+nx, y1+ny), (x1-nx, y1-ny), (x0-nx, y0-ny)]))
        for (x, y) in pts:
            self.parts.append(circle(x, y, self.w))
    def ring(self, cx, cy, r, t=1.5):
        if self.stroked: self.parts.append(circle(cx, cy, r)); return
        self.parts.append(circle(cx, cy, r + t/2)); self.parts.append(circle(cx, cy, r - t/2, False))
    def outline(self, pts, t=1.5):
        # Closed polygon outline (centre line pts).
        if self.stroked: self.parts.append(poly(pts)); return
        self.line(pts + [pts[0]])
    def disc(self, cx, cy, r, cw=True):
        self.parts.append(circle(cx, cy, r, cw))
    def shape(self, pts, cw=True):
        self.parts.append(poly(pts, cw))
    def text(self, s, cx=12, cy=12, h=8.0):
        sc = h / 6
        gap = 1.3
        n = len(s)
        w = n*4*sc + (n-1)*gap
        x0 = cx - w/2
        for i, ch in enumerate(s):
            ox = x0 + i*(4*sc + gap)
            for pl in L[ch]:
                self.line([(ox + x*sc, cy - h/2 + y*sc) for x, y in pl])
    def path(self):
        return ''.join(self.parts)

def reg(n, cx, cy, r, rot=-90):
    return [(cx + r*math.cos(math.radians(rot + 360*i/n)), cy + r*math.sin(math.radians(rot + 360*i/n))) for i in range(n)]

def rrect(x, y, w, h, r):
    pts = []
    for (cx, cy, a0) in [(x+w-r, y+r, -90), (x+w-r, y+h-r, 0), (x+r, y+h-r, 90), (x+r, y+r, 180)]:
        pts += arc_pts(cx, cy, r, a0, a0+90, 4)
    return pts

SHIELD = [(12,4.2),(18.6,6.4),(18.2,13),(12,19.8),(5.8,13),(5.4,6.4)]

def deco(m, kind):
    if kind == 'ring': m.ring(12, 12, 8.6)
    elif kind == 'hex': m.outline(reg(6, 12, 12, 9.2))
    elif kind == 'frame': m.outline(rrect(3.8, 3.8, 16.4, 16.4, 3))
    elif kind == 'diamond': m.outline(reg(4, 12, 12, 9.4))
    elif kind == 'shield': m.outline(SHIELD)
    elif kind == 'tri': m.outline(reg(3, 12, 13.4, 9.6))
    elif kind == 'bar': m.line([(7, 18.6), (17, 18.6)])
    elif kind == 'dot': m.disc(18, 6, 1.6)
    elif kind == 'corner': m.line([(4.5, 9), (4.5, 4.5), (9, 4.5)]); m.line([(19.5, 15), (19.5, 19.5), (15, 19.5)])
    elif kind == 'none': pass

# key: (stroked, letters, decoration, letter height, letter centre y) or a callable.
def mono(letters, kind, h=None, cy=12):
    def f(m):
        deco(m, kind)
        hh = h or {'ring': 7, 'hex': 7, 'frame': 8, 'diamond': 6, 'shield': 6.4, 'tri': 5.4, 'bar': 9, 'dot': 9,
                   'corner': 8, 'none': 10}[kind]
        yy = cy
        if kind == 'bar': yy = 10.8
        if kind == 'tri': yy = 15.2
        if kind == 'shield': yy = 11.2
        if len(letters) == 2 and kind in ('shield', 'tri'): hh = 4.4
        if len(letters) == 2 and kind == 'ring': hh = 5.6
        m.text(letters, 12, yy, hh if len(letters) < 3 else hh*0.8)
    return f

def mountain(m):
    m.line([(3.5, 17.5), (9, 8), (12.5, 13.5), (15.5, 9.5), (20.5, 17.5)])
    m.line([(6.5, 12.8), (9, 15), (11.2, 11.6)])
def peak(m):
    m.shape([(12, 3.6), (20.2, 19.6), (16.6, 19.6), (12, 12.2), (7.4, 19.6), (3.8, 19.6)])
def house(m):
    m.line([(4.5, 12), (12, 5), (19.5, 12)]); m.line([(7, 10.5), (7, 19), (17, 19), (17, 10.5)])
    m.disc(12, 14.2, 1.8)
    m.line([(12, 14.2), (12, 19)])
def berry(m):
    for (x, y) in [(9.2, 12.4), (14.8, 12.4), (12, 16.8), (12, 8.6) ]: m.ring(x, y, 2.6)
    m.line([(8.5, 5), (12, 6.5), (15.5, 5)])
def robot(m):
    m.shape(arc_pts(12, 15, 7, 180, 360, 16))
    m.disc(9.3, 12.4, 1, False); m.disc(14.7, 12.4, 1, False)
    m.line([(7.6, 6.6), (9, 8.8)]); m.line([(16.4, 6.6), (15, 8.8)])
    m.shape([(5, 16.2), (19, 16.2), (19, 18.2), (5, 18.2)])
def flake(m):
    for a in (90, 30, 150):
        dx, dy = 7.5*math.cos(math.radians(a)), 7.5*math.sin(math.radians(a))
        m.line([(12-dx, 12-dy), (12+dx, 12+dy)])
    m.ring(12, 12, 2.2)
def stack(m):
    for y in (7, 12, 17):
        m.shape(rrect(5, y-1.8, 14, 3.6, 1.2)); m.disc(16.4, y, 0.7, False)
def bars(m):
    for x, h in [(6, 6), (9.3, 10), (12.6, 14), (15.9, 9), (19.2, 5)]:
        m.line([(x, 18.5-h), (x, 18.5)])
def waves(m):
    m.disc(12, 17.5, 1.6)
    for r in (5, 9):
        m.line(arc_pts(12, 17.5, r, 225, 315, 10))
def chevrons(m):
    m.line([(6, 7), (11, 12), (6, 17)]); m.line([(12, 17), (18, 17)])
def window4(m):
    m.outline(rrect(5, 5, 14, 14, 2)); m.line([(12, 5), (12, 19)]); m.line([(5, 12), (19, 12)])
def leaf(m):
    m.line(arc_pts(19.3, 19.3, 13, 180, 270, 12) + arc_pts(4.7, 4.7, 13, 0, 90, 12)[1:])
    m.line([(6.5, 17.5), (15, 9)])
def flame(m):
    m.line([(12, 4.5), (16.5, 10.5), (16.5, 14.5), (14, 18.5), (10, 18.5), (7.5, 14.5), (7.5, 10.5), (10, 8), (12, 12)])
def spiral(m):
    pts = []
    for i in range(60):
        a = math.radians(i * 12)
        r = 1 + i * 0.12
        pts.append((12 + r*math.cos(a), 12 + r*math.sin(a)))
    m.line(pts)
def orbit(m):
    m.disc(12, 12, 3)
    m.line([(x, y) for (x, y) in [(12 + 8.5*math.cos(math.radians(t)), 12 + 3.6*math.sin(math.radians(t))) for t in range(0, 361, 20)]])
def cube(m):
    top = [(12, 4.5), (19, 8.3), (12, 12.1), (5, 8.3)]
    m.outline(top); m.line([(5, 8.3), (5, 15.8), (12, 19.6), (19, 15.8), (19, 8.3)]); m.line([(12, 12.1), (12, 19.6)])
def gear(m):
    m.ring(12, 12, 4.6)
    for i in range(8):
        a = math.radians(i*45)
        m.line([(12 + 6*math.cos(a), 12 + 6*math.sin(a)), (12 + 8.2*math.cos(a), 12 + 8.2*math.sin(a))])
def shield_check(m):
    m.outline(SHIELD); m.line([(8.8, 11.8), (11.2, 14.4), (15.4, 9.2)])
def moon(m):
    m.shape(arc_pts(12, 12, 8, 60, 300, 20) + arc_pts(15.5, 12, 6.2, 240, 120, 20)[1:])
def ship(m):
    m.line([(5, 15), (19, 15), (16.5, 19), (7.5, 19), (5, 15)]); m.line([(12, 15), (12, 5)]); m.line([(12, 6), (17, 12.5), (12, 12.5)])
def tux_feet(m):
    m.text('DOS', 12, 12, 6)
    m.line([(6, 18), (18, 18)])
def crown(m):
    m.line([(5, 17), (5, 8), (9, 12), (12, 6.5), (15, 12), (19, 8), (19, 17), (5, 17)])
def tail_arc(m):
    m.line(arc_pts(12, 12, 7.5, 200, 520, 24))
    m.text('T', 12, 12, 6)

ENTRIES = [
 ('kubuntu', False, mono('K', 'ring')),
 ('xubuntu', False, mono('X', 'ring')),
 ('lubuntu', False, mono('L', 'ring')),
 ('ubuntumate', False, mono('UM', 'ring')),
 ('ubuntubudgie', False, mono('UB', 'ring')),
 ('kdeneon', False, mono('N', 'hex')),
 ('popos', False, mono('P!', 'frame')),
 ('elementary', False, mono('E', 'dot')),
 ('zorin', False, mono('Z', 'frame')),
 ('linuxmint', False, leaf),
 ('ubuntu', False, mono('U', 'ring')),
 ('devuan', False, mono('DV', 'bar')),
 ('mxlinux', False, mono('MX', 'frame')),
 ('deepin', False, mono('D', 'ring')),
 ('raspberrypios', True, berry),
 ('kalilinux', False, mono('K', 'shield')),
 ('parrotsecurity', False, mono('P', 'ring')),
 ('tails', False, tail_arc),
 ('debian', False, spiral),
 ('nobara', False, mono('N', 'ring')),
 ('bazzite', True, mono('BZ', 'frame')),
 ('fedoracoreos', False, mono('FC', 'hex')),
 ('fedora', False, mono('F', 'ring')),
 ('rockylinux', False, mono('R', 'diamond', h=7)),
 ('almalinux', False, mono('A', 'ring')),
 ('centos', False, mono('C', 'diamond', h=7)),
 ('oraclelinux', True, mono('OL', 'frame')),
 ('amazonlinux', True, mono('AL', 'bar')),
 ('redhat', True, mono('RH', 'bar')),
 ('suse', False, mono('SLE', 'bar')),
 ('opensuse', False, mono('S', 'ring')),
 ('endeavouros', False, mono('EN', 'tri', h=6)),
 ('garudalinux', False, mono('G', 'hex')),
 ('cachyos', False, mono('CY', 'hex')),
 ('artixlinux', False, mono('AX', 'tri', h=6)),
 ('manjaro', False, bars),
 ('blackarch', True, mono('BA', 'tri', h=6)),
 ('steamos', True, mono('ST', 'ring')),
 ('archlinux', False, peak),
 ('alpinelinux', False, mountain),
 ('gentoo', False, mono('G', 'ring')),
 ('nixos', False, flake),
 ('voidlinux', False, mono('V', 'ring')),
 ('slackware', False, mono('S', 'frame')),
 ('solus', False, ship),
 ('qubesos', False, cube),
 ('asahilinux', False, mono('AS', 'frame')),
 ('proxmox', False, mono('PVE', 'bar')),
 ('truenas', False, stack),
 ('unraid', False, mono('U', 'frame')),
 ('homeassistant', False, house),
 ('openwrt', False, waves),
 ('opnsense', False, mono('OP', 'shield')),
 ('pfsense', False, mono('PF', 'shield')),
 ('vyos', True, chevrons),
 ('talos', False, mono('T', 'hex')),
 ('flatcar', True, mono('FL', 'frame')),
 ('freebsd', False, mono('FB', 'shield')),
 ('openbsd', False, mono('OB', 'shield')),
 ('netbsd', True, mono('NB', 'shield')),
 ('ghostbsd', True, mono('GB', 'shield')),
 ('dragonflybsd', True, mono('DF', 'shield')),
 ('midnightbsd', True, moon),
 ('android', False, robot),
 ('chromeosflex', False, orbit),
 ('reactos', False, window4),
 ('haiku', True, mono('H', 'frame')),
 ('freedos', True, tux_feet),
 ('redox', True, mono('RX', 'ring')),
]
# unused helpers kept out of the output
print('// Path data of the path-drawn logo marks: our own monograms and simple shapes,')
print('// in a 24-unit view box. Generated by make_paths.py; one line per catalogue key.')
for key, stroked, f in ENTRIES:
    m = Mark(stroked); f(m)
    print('CV_LOGO_PATH(%s, "%s")' % (key, m.path()))
