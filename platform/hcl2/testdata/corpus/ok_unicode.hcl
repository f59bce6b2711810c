name = "héllo wörld ✓"
ünïcode_label = "ok"
