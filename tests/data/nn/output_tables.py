# Known answers of the integer softmax and sigmoid approximation tables,
# transcribed from the table formulas independently of the C++ code, with
# 32-bit two's-complement wrap-around and arithmetic shifts.
# Regenerate: python3 tests/data/nn/output_tables.py > tests/data/nn/output_tables.txt
def w(x):
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x >= (1 << 31) else x
def sh(x, s): return w(x) >> s
def bl(v): return v.bit_length()
def E(h):
    n = bl(h)
    if n == 0: return 33554432
    if n == 1: return 33553920
    if n <= 3: return w(33554432 - 512*h)
    if n == 4: return w(sh(-2047*h, 2) + 33554430)
    if n == 5: return sh(sh(-16377*h, 4) + 67108859, 1)
    if n == 6: return sh(sh(-32745*h, 4) + 134217698, 2)
    if n == 7: return w(sh(8376385 - w(130881*h), 8) + 33521680)
    if n == 8: return w(sh(16728193 - w(130689*h), 8) + 33488960)
    if n == 9: return w(sh(2134966529 - w(8339713*h), 14) + 33423616)
    if n == 10: return w(sh(-64773*h, 7) + 33552401)
    if n == 11: return w(sh(-64019*h, 7) + 33546371)
    if n == 12: return w(sh(-500303*h, 10) + 33522677)
    if n == 13: return w(sh(1955639296 - w(477451*h), 10) + 31521472)
    if n == 14: return w(sh(445374464 - w(54367*h), 7) + 29611682)
    if n == 15: m = sh(h - 16384, 9); return w(m*(sh(22581*m, 4) - 225799) + 26132218)
    if n == 16: m = sh(h - 32768, 11); return w(m*(15640*m - 750737) + 20351792)
    if n == 17: m = sh(h - 65536, 11); return w(m*(7620*m - 487683) + 12343986)
    if n == 18: m = sh(h - 131072, 11); return w(m*(sh(7669*m, 3) - 122704) + 4541099)
    if n == 19: m = sh(h - 262144, 13); return w(m*(589*m - 37708) + 614571)
    if n == 20: return w(11256 - 11252*sh(h - 524288, 18))
    return 0
def P(d):
    n = bl(d)
    if n == 0: return 16777216
    if n == 1: return 16777344
    if n <= 9: return w(16777216 + 128*d)
    if n == 10: return w(sh(1048527*d, 13) + 16777220)
    if n == 11: return w(sh(1048431*d, 13) + 16777232)
    if n == 12: return w(sh(523989*d, 12) + 16777345)
    if n == 13: return w(sh(w(523095*d) - 2142597120, 12) + 17301333)
    if n == 14: return w(sh(w(259771*d) - 2128044032, 11) + 17824429)
    if n == 15: return w(sh(63211*d - 1035649024, 9) + 18863513)
    if n == 16: return w(sh(w(56937*d) - 1865711616, 9) + 20886269)
    if n == 17: m = sh(d - 65536, 10); return w((107946 - 460*m)*m + 24530255)
    if n == 18: m = sh(d - 131072, 8); return w(m*(sh(-3109*m, 8) + 12852) + 29554646)
    if n == 19: m = sh(d - 262144, 8); return w(sh((18508 - 9*m)*m, 4) + 32950915)
    if n == 20: return 33553021
    if n == 21: return w((d >> 20)*15 + 33554417)
    return 33554432
def N(d):
    n = bl(d)
    if n == 0: return 16777216
    if n == 1: return 16777088
    if n <= 9: return w(16777216 - 128*d)
    if n == 10: return w(sh(sh(-1048527*d, 3) + 67105785, 10) + 16711680)
    if n == 11: return w(sh(-1048431*d, 13) + 16777200)
    if n == 12: return w(sh(-523989*d, 12) + 16777087)
    if n == 13: return w(sh(2142597120 - w(523095*d), 12) + 16253099)
    if n == 14: return w(sh(2128044032 - w(259771*d), 11) + 15730003)
    if n == 15: return w(sh(1035649024 - 63211*d, 9) + 14690919)
    if n == 16: return w(sh(1865711616 - w(56937*d), 9) + 12668163)
    if n == 17: m = sh(d - 65536, 10); return w((460*m - 107946)*m + 9024177)
    if n == 18: m = sh(d - 131072, 12); return w(m*(3109*m - 205634) + 3999786)
    if n == 19: m = sh(d - 262144, 4); return w(sh(m*sh(578*m - 18952533, 7) + 121, 11) + 603517)
    if n == 20: return w(11252 - 11248*sh(d - 524288, 18))
    return 0
pts = [0,1,2,3,5,7,9,15,17,31,45,63,100,127,200,255,300,511,700,1023,1500,2047,3000,4095,5000,8191,12000,16383,20000,32767,40000,65535,100000,131071,200000,262143,400000,524287,800000,1048575,1500000,2097151,3000000]
for name, f in (("E", E), ("P", P), ("N", N)):
    for p in pts:
        print(name, p, f(p))
