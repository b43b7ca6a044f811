#!/usr/bin/python3
"""The pyodbc + sqlite3 route a user would script: read the table with fetchmany, write it with
executemany in one transaction. Written as such a user would write it, tuned no further.

Usage: pyodbc_import.py CONNECTION_TEXT TABLE SQLITE_FILE   (the password comes in the text)
"""
import decimal
import sqlite3
import sys

import pyodbc

# sqlite3 cannot store a Decimal; money and decimals become the nearest double, as the
# import tool stores them by default.
sqlite3.register_adapter(decimal.Decimal, float)


def main():
    connection_text, table, path = sys.argv[1:4]
    source = pyodbc.connect(connection_text)  # autocommit off: pyodbc's default
    cursor = source.cursor()
    cursor.execute(f"SELECT * FROM {table}")
    columns = [d[0] for d in cursor.description]
    destination = sqlite3.connect(path)
    destination.execute(f"CREATE TABLE Big ({', '.join(columns)})")
    insert = f"INSERT INTO Big VALUES ({', '.join('?' * len(columns))})"
    with destination:  # one transaction
        while True:
            rows = cursor.fetchmany(10000)
            if not rows:
                break
            destination.executemany(insert, rows)
    destination.close()
    source.close()


if __name__ == "__main__":
    main()
