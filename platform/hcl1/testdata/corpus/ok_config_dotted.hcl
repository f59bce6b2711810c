server.port = 9000
Server { Port = 9001 }
