int placeholder_router = 0;
