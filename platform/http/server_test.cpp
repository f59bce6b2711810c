int placeholder_server = 0;
