int placeholder2 = 0;
