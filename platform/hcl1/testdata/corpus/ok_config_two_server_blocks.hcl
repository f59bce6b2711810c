server { port = 1 }
server { port = 2 }
