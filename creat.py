import os, sys
d=sys.argv[1]; n=int(sys.argv[2]); tag=sys.argv[3]
os.makedirs(d, exist_ok=True)
for i in range(n):
    fd=os.open(f"{d}/{tag}{i}", os.O_CREAT|os.O_EXCL|os.O_WRONLY, 0o644); os.close(fd)
