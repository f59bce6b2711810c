service "http" { port = 80 }
service "https" { port = 443 }
