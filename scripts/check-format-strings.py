#!/usr/bin/env python3
"""Lists every printf- and scanf-style call whose format is not a string literal.

    scripts/check-format-strings.py [FOLDER...]   (default: the program's source folders)

Exits with 1 when it finds one: a format built from data (a packet, a file, a setting) would let
that data read or write memory.
"""
import re,sys,os
# format-string argument index for each printf-like function
funcs={'printf':0,'fprintf':1,'sprintf':1,'snprintf':2,'vprintf':0,'vfprintf':1,'vsnprintf':2,'vsprintf':1,'syslog':1,'dprintf':1,'asprintf':1,'scanf':0,'sscanf':1,'fscanf':1,'strftime':2,'err':1,'warn':0,'errx':1,'warnx':0,'qDebug':0,'qWarning':0,'qCritical':0,'qFatal':0,'qInfo':0}
pat=re.compile(r'(?<![\w.>])(?:std::)?('+'|'.join(funcs)+r')\s*\(')
bad=0;total=0
top=os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
folders=sys.argv[1:] or [os.path.join(top,d) for d in ('capture','display','rules','shell','platform','gui','installer','tools')]
for d in folders:
  for root,_,files in os.walk(d):
    for f in files:
      if not f.endswith(('.cpp','.h','.cc')): continue
      p=os.path.join(root,f); s=open(p,errors='replace').read()
      for m in pat.finditer(s):
        i=m.end(); depth=1; args=[]; cur=''; instr=False; esc=False
        while i<len(s) and depth>0:
          c=s[i]
          if instr:
            cur+=c
            if esc: esc=False
            elif c=='\\': esc=True
            elif c=='"': instr=False
          elif c=='"': instr=True; cur+=c
          elif c in '([{': depth+=1; cur+=c
          elif c in ')]}':
            depth-=1
            if depth>0: cur+=c
          elif c==',' and depth==1: args.append(cur.strip()); cur=''
          else: cur+=c
          i+=1
        args.append(cur.strip())
        k=funcs[m.group(1)]
        total+=1
        fmt=args[k] if k<len(args) else ''
        if not re.match(r'^(u8|L)?"',fmt):
          bad+=1; line=s.count('\n',0,m.start())+1
          print(f"{p}:{line}: {m.group(1)} format = {fmt[:60]!r}")
print(f"{total} printf-like calls, {bad} with a non-literal format")
sys.exit(1 if bad else 0)
